#include "X11MouseEvents.h"

#include <QDebug>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

const char kWhere[] = "X11MouseEvents";
constexpr unsigned long kStopWaitMs = 5000;

struct DisplayCloser
{
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPointer = std::unique_ptr<Display, DisplayCloser>;

// The display, or null with the reason logged when it cannot serve the hook.
DisplayPointer openHookDisplay(int &xiOpcode)
{
    DisplayPointer display(XOpenDisplay(nullptr));
    if (!display) {
        qWarning("[%s] no X display: the desktop's mouse is not watched", kWhere);
        return nullptr;
    }
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 1;
    if (!XQueryExtension(display.get(), "XInputExtension", &xiOpcode, &event, &error) ||
        XIQueryVersion(display.get(), &major, &minor) != Success || major < 2 ||
        (major == 2 && minor < 1)) {
        qWarning("[%s] the X server has no XInput 2.1: the desktop's mouse is not watched", kWhere);
        return nullptr;
    }
    return display;
}

} // namespace

X11MouseEvents::X11MouseEvents() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread = QThread::create([this] { run(); });
    m_thread->setObjectName(QStringLiteral("mouse hook"));
    m_thread->start(QThread::InheritPriority);
}

X11MouseEvents::~X11MouseEvents()
{
    stopThread();
    if (!m_thread->isRunning())
        delete m_thread;
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool X11MouseEvents::isRunning() const
{
    return m_thread->isRunning();
}

void X11MouseEvents::stopThread()
{
    if (!m_thread->isRunning())
        return;
    const std::uint64_t one = 1;
    if (m_wakeFd < 0 || ::write(m_wakeFd, &one, sizeof one) != ssize_t(sizeof one))
        qWarning("[%s] cannot wake the hook thread", kWhere);
    if (!m_thread->wait(kStopWaitMs))
        qWarning("[%s] the hook thread did not end", kWhere);
}

void X11MouseEvents::run()
{
    if (m_wakeFd < 0) {
        qWarning("[%s] no eventfd: the desktop's mouse is not watched", kWhere);
        return;
    }
    int xiOpcode = 0;
    DisplayPointer display = openHookDisplay(xiOpcode);
    if (!display)
        return;

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    std::vector<Window> roots;
    for (int screen = 0; screen < ScreenCount(display.get()); ++screen) {
        roots.push_back(RootWindow(display.get(), screen));
        XISelectEvents(display.get(), roots.back(), &mask, 1);
    }
    XFlush(display.get());

    // The pointer's position on whichever root holds it.
    auto position = [&](int device, int &x, int &y) {
        for (const Window root : roots) {
            Window rootReturn = 0;
            Window child = 0;
            double rootX = 0;
            double rootY = 0;
            double winX = 0;
            double winY = 0;
            XIButtonState buttons{};
            XIModifierState modifiers{};
            XIGroupState group{};
            const bool here =
                XIQueryPointer(display.get(), device, root, &rootReturn, &child, &rootX, &rootY,
                               &winX, &winY, &buttons, &modifiers, &group);
            XFree(buttons.mask);
            if (here) {
                x = int(rootX);
                y = int(rootY);
                return true;
            }
        }
        return false;
    };

    pollfd fds[2] = {{ConnectionNumber(display.get()), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        while (XPending(display.get())) {
            XEvent event;
            XNextEvent(display.get(), &event);
            XGenericEventCookie *cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xiOpcode ||
                !XGetEventData(display.get(), cookie))
                continue;
            const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
            int x = 0;
            int y = 0;
            if (cookie->evtype == XI_RawMotion) {
                if (position(raw->deviceid, x, y))
                    emit mouseMoved(x, y);
            } else if (cookie->evtype == XI_RawButtonPress &&
                       (raw->detail == Button1 || raw->detail == Button3)) {
                if (position(raw->deviceid, x, y))
                    emit mouseDown(raw->detail == Button1 ? Qt::LeftButton : Qt::RightButton,
                                   Qt::NoModifier, x, y);
            }
            XFreeEventData(display.get(), cookie);
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            qWarning("[%s] poll failed: %s", kWhere, strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            qWarning("[%s] the X connection closed: the desktop's mouse is no longer watched",
                     kWhere);
            // Not closed: Xlib would write to the server that is gone, and a
            // broken connection ends the process.
            display.release();
            return;
        }
    }
}
