#include "fd_golden_requests.h"

#include <string.h>

const char *const fd_golden_token = "0123456789abcdef0123456789abcdef";

#define W(text) ((const cvn_fd_wchar *)u##text)

static const cvn_fd_filter_spec save_filters[] = {
    {W("Maps"), W(" *.map ;\t*.MAP;")},
    {W("All Files"), NULL},
};

/* A missing name goes out as "" and a list of blanks and separators as []. */
static const cvn_fd_filter_spec open_filters[] = {
    {W("Logs"), W("*.csv;*.log")},
    {NULL, W(" ; ;\t;")},
    {W("Any"), W("*.*")},
};

static const cvn_fd_filter_spec folder_filters[] = {
    {W("Maps"), W("*.map")},
};

static const struct {
    const char *name;
    cvn_fd_request_view view;
} requests[] = {
    {"minimal", {.kind = NULL}},
    {"save-escaped",
     {.kind = "save",
      .title = W("Save \"base\" map C:\\maps\t\x1f a/b \u00e9"),
      .okLabel = W("Save"),
      .fileName = W("base.map"),
      .defaultExt = W("map"),
      .initialDir = W("C:\\users\\tuner\\Documents"),
      .promptOverwrite = 1,
      .filters = save_filters,
      .filterCount = 2,
      .filterIndex = 1}},
    {"open-multi",
     {.kind = "open",
      .title = W("Open Logs"),
      .initialDir = W("Z:\\home\\tuner"),
      .allowMultiSelect = 1,
      .showHidden = 1,
      .filters = open_filters,
      .filterCount = 3,
      .filterIndex = 7}},
    {"folder",
     {.kind = "folder",
      .title = W("Choose a folder"),
      .okLabel = W("Select"),
      .filters = folder_filters,
      .filterCount = 1,
      .filterIndex = 4}},
};

const cvn_fd_request_view *fd_golden_request(const char *name)
{
    static cvn_fd_request_view view;
    size_t i;

    for (i = 0; i < sizeof(requests) / sizeof(requests[0]); i++) {
        if (strcmp(requests[i].name, name) == 0) {
            view = requests[i].view;
            view.token = fd_golden_token;
            return &view;
        }
    }
    return NULL;
}
