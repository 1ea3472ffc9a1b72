// What the engine sees of the main window: the notifications it posts and the switches and the
// selected connection it reads. CMainDlg (caster/gui) implements it; tests use small fakes.
#ifndef CORVANE_CASTER_ENGINE_MAINWINDOW_H
#define CORVANE_CASTER_ENGINE_MAINWINDOW_H

#include <cstdint>
#include <optional>
#include <string>

struct _PER_SOCKET_CONTEXT;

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

class IMainWindow {
public:
    virtual ~IMainWindow() = default;

    // Queues a notification for the window's thread and returns at once. Any thread, any lock
    // held (the window takes only its own queue lock). The text is cut to NOTIFY_TEXT_MAX.
    virtual void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) = 0;
    // The connection-deleted notification: called synchronously, before the engine frees ctx,
    // possibly with the garbage lock held. The window must take no engine lock in it. When it
    // returns, the window no longer refers to ctx.
    virtual void ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) = 0;

    // Read without a lock by engine threads.
    virtual _PER_SOCKET_CONTEXT* SelectedConnection() const = 0;
    virtual bool LogConsoleOn() const = 0;
    virtual bool DetailOn() const = 0;
    virtual bool OpenSourceTableOn() const = 0;
};

#endif
