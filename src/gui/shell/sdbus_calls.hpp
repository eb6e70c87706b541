// The calls of sdbus-c++ whose form differs between its release 1 (Debian 12)
// and 2 (Debian 13): names passed as their own types, objects and signal
// handlers registered at once instead of through finishRegistration(), and
// the name of one step of the event loop. The rest of the library's API is
// the same in both, and the callers use it directly. VORDA_SDBUS_MAJOR comes
// from the build (the found package's version).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#ifndef VORDA_SDBUS_MAJOR
#error "VORDA_SDBUS_MAJOR is set by the build from the sdbus-c++ it finds"
#endif

namespace vorda::dbus {

inline std::unique_ptr<sdbus::IProxy> make_proxy(sdbus::IConnection& bus, const std::string& service,
                                                 const std::string& path) {
#if VORDA_SDBUS_MAJOR >= 2
    return sdbus::createProxy(bus, sdbus::ServiceName(service), sdbus::ObjectPath(path));
#else
    return sdbus::createProxy(bus, service, path);
#endif
}

inline std::unique_ptr<sdbus::IObject> make_object(sdbus::IConnection& bus, const std::string& path) {
#if VORDA_SDBUS_MAJOR >= 2
    return sdbus::createObject(bus, sdbus::ObjectPath(path));
#else
    return sdbus::createObject(bus, path);
#endif
}

// Calls the handler with the signal's arguments from now on.
template <class Handler>
void on_signal(sdbus::IProxy& proxy, const char* interface, const char* signal, Handler&& handler) {
    proxy.uponSignal(signal).onInterface(interface).call(std::forward<Handler>(handler));
#if VORDA_SDBUS_MAJOR < 2
    proxy.finishRegistration();
#endif
}

// Handles whatever is waiting on the connection; false when nothing was.
inline bool process_pending(sdbus::IConnection& bus) {
#if VORDA_SDBUS_MAJOR >= 2
    return bus.processPendingEvent();
#else
    return bus.processPendingRequest();
#endif
}

inline void request_name(sdbus::IConnection& bus, const std::string& name) {
#if VORDA_SDBUS_MAJOR >= 2
    bus.requestName(sdbus::ServiceName(name));
#else
    bus.requestName(name);
#endif
}

inline void release_name(sdbus::IConnection& bus, const std::string& name) {
#if VORDA_SDBUS_MAJOR >= 2
    bus.releaseName(sdbus::ServiceName(name));
#else
    bus.releaseName(name);
#endif
}

// Exports the methods (name and implementation each) on one interface of the
// object.
template <class... Impl>
void add_methods(sdbus::IObject& object, const char* interface, std::pair<const char*, Impl>... methods) {
#if VORDA_SDBUS_MAJOR >= 2
    object.addVTable(sdbus::registerMethod(methods.first).implementedAs(std::move(methods.second))...)
        .forInterface(interface);
#else
    (object.registerMethod(methods.first).onInterface(interface).implementedAs(std::move(methods.second)), ...);
    object.finishRegistration();
#endif
}

// Declares a signal with those argument types on one interface of the object.
template <class... Args>
void add_signal(sdbus::IObject& object, const char* interface, const char* signal) {
#if VORDA_SDBUS_MAJOR >= 2
    object.addVTable(sdbus::registerSignal(signal).withParameters<Args...>()).forInterface(interface);
#else
    object.registerSignal(signal).onInterface(interface).withParameters<Args...>();
    object.finishRegistration();
#endif
}

// The unique bus name of the caller whose method call the object is handling.
// (sdbus-c++ 1 gives the name as a string, 2 as a pointer that may be null.)
inline std::string sender_text(const char* sender) { return sender ? sender : ""; }
inline std::string sender_text(std::string sender) { return sender; }
inline std::string current_sender(const sdbus::IObject& object) {
#if VORDA_SDBUS_MAJOR >= 2
    return sender_text(object.getCurrentlyProcessedMessage().getSender());
#else
    return sender_text(object.getCurrentlyProcessedMessage()->getSender());
#endif
}

}  // namespace vorda::dbus
