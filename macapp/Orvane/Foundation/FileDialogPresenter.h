#pragma once
// Shows the host's own file panel for one request from NSP and answers with
// Windows paths. The server calls it on the main thread and waits for it.

#include "Foundation/WinePathMapper.h"
#include "Foundation/NativeFileDialogRequest.h"

#include <QCoro/QCoroTask>

#include <functional>

// The asynchronous function the file-dialog server hands each request to.
using FileDialogPresenter =
    std::function<QCoro::Task<NativeFileDialogResponse>(NativeFileDialogRequest, WinePathMapper)>;
