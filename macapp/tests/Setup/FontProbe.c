/* Prints which font Wine's GDI picks for each name given on the command line,
 * one "<name>-><full name of the font>" line each (GetTextFace and the
 * family name would answer the substituted name itself), every installed family whose name starts
 * with "CVN" as "family:<name>|<weight>", and the dots per inch Wine draws at
 * as "dpi:<n>" (asked as a DPI-aware program, which Windows does not answer
 * with 96 regardless). */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static int CALLBACK print_family(const LOGFONTA *font, const TEXTMETRICA *metrics, DWORD type, LPARAM param)
{
    (void)metrics;
    (void)type;
    (void)param;
    if (strncmp(font->lfFaceName, "CVN", 3) == 0)
        printf("family:%s|%ld\n", font->lfFaceName, font->lfWeight);
    return 1;
}

int main(int argc, char **argv)
{
    SetProcessDPIAware();
    HDC dc = CreateCompatibleDC(NULL);
    printf("dpi:%d\n", GetDeviceCaps(dc, LOGPIXELSY));
    LOGFONTA all = {0};
    all.lfCharSet = DEFAULT_CHARSET;
    EnumFontFamiliesExA(dc, &all, print_family, 0, 0);
    for (int i = 1; i < argc; ++i) {
        HFONT font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, argv[i]);
        HGDIOBJ previous = SelectObject(dc, font);
        char buffer[4096];
        OUTLINETEXTMETRICA *metrics = (OUTLINETEXTMETRICA *)buffer;
        const char *full = "?";
        if (GetOutlineTextMetricsA(dc, sizeof buffer, metrics))
            full = buffer + (UINT_PTR)metrics->otmpFaceName;
        printf("%s->%s\n", argv[i], full);
        SelectObject(dc, previous);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return 0;
}
