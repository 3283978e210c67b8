#pragma once
// The host's file panel for one of NSP's dialogs: Qt's own widget file dialog
// (never the desktop's portal or native one), so it looks and behaves the
// same on every desktop and tests can drive it. Main thread only.

#include "Foundation/FileDialogPresenter.h"

namespace LinuxFileDialogPresenter {

// Runs the dialog modally and answers with the chosen items as Windows paths
// and the file type chosen last; "cancelled" when nothing was chosen.
NativeFileDialogResponse present(const NativeFileDialogRequest &request, const WinePathMapper &pathMapper);

// The same dialog as the file-dialog server's presenter. It waits for the
// dialog without a nested event loop, so a second request's dialog never
// holds back the answer of the first.
QCoro::Task<NativeFileDialogResponse> presentAsync(NativeFileDialogRequest request, WinePathMapper pathMapper);

} // namespace LinuxFileDialogPresenter
