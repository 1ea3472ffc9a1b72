// The operator's window as the NTRIP service sees it: the engine's events plus the service's own
// notifications (connection list, account counts) and the two switches the service reads.
// CMainDlg (caster/gui) implements it; tests use small fakes.
#ifndef CORVANE_CASTER_NTRIP_MAINWINDOW_H
#define CORVANE_CASTER_NTRIP_MAINWINDOW_H

#include "caster/engine/EngineEvents.h"

#include <cstdint>
#include <optional>
#include <string>

// Notification messages of the main window.
inline constexpr unsigned WM_CONNECTION_LIST = 0x464;    // wParam: event 1..4, text or none
inline constexpr unsigned WM_DETAIL_REFRESH = 0x465;     // no parameters
inline constexpr unsigned WM_ACCOUNT_CLIENTS = 0x466;    // wParam: online-client count, identity or none
inline constexpr unsigned WM_CONNECTION_DELETED = 0x467; // the context (synchronous only)
inline constexpr unsigned WM_ACCOUNT_MOUNTS = 0x468;     // wParam: mounted-source count, identity or none
inline constexpr unsigned WM_LOG_LINE = 0x469;           // text

// Connection-list events (wParam of WM_CONNECTION_LIST).
enum : int { LIST_SOURCE_ADDED = 1, LIST_SOURCE_REMOVED = 2, LIST_CLIENT_ADDED = 3, LIST_CLIENT_REMOVED = 4 };

// Longest notification text; longer texts are cut.
inline constexpr size_t NOTIFY_TEXT_MAX = 255;

class IMainWindow : public IEngineWindow {
public:
    // Queues a notification for the window's thread and returns at once. Any thread, any lock
    // held (the window takes only its own queue lock).
    virtual void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) = 0;
    // Read without a lock by completion workers.
    virtual bool DetailOn() const = 0;
    virtual bool OpenSourceTableOn() const = 0;

    // The engine's events are notifications of this window (PostNotify).
    void OnLogLine(const std::string& text) override;
    void OnDetailRefresh() override;
};

// The window's switches as one received block sees them: read once when the block arrives and
// passed along, so that neither a frame nor a client asks the window again.
struct BlockSwitches {
    const _PER_SOCKET_CONTEXT* pSelected = nullptr; // the connection the window shows in detail
    bool bDetail = false;                           // "Detail(For debug)": dump blocks and frames
};

// The switches of window (may be null: nothing selected, detail off).
BlockSwitches ReadBlockSwitches(const IMainWindow* window);

#endif
