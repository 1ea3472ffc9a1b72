/*
 * Turns engine log and refresh events into queued window notifications, cutting long log text, and
 * reads a window's switches.
 */
#include "MainWindow.h"

void IMainWindow::OnLogLine(const std::string& text) {
    PostNotify(WM_LOG_LINE, 0, text.size() > NOTIFY_TEXT_MAX ? text.substr(0, NOTIFY_TEXT_MAX) : text);
}

void IMainWindow::OnDetailRefresh() {
    PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
}

BlockSwitches ReadBlockSwitches(const IMainWindow* window) {
    BlockSwitches s;
    if (window) {
        s.pSelected = window->SelectedConnection();
        s.bDetail = window->DetailOn();
    }
    return s;
}
