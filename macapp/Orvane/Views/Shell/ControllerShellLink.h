#pragma once
// The shell's link to the real application controller: the graceful close
// with the controller's 20-second wait, the banner's kind names mapped to the
// controller's kinds, and the banner's type made readable by the shell.

#include "Views/Shell/ShellControllerLink.h"

class AppController;

// `controller` outlives the shell; the link's calls do nothing once it is gone.
ShellControllerLink shellLink(AppController &controller);

// "warning" and "error" name those kinds; anything else is an info notice.
enum class BannerNoticeKind;
BannerNoticeKind bannerNoticeKind(const QString &name);
