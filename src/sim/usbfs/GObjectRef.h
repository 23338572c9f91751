// Owns one reference to a GObject (umockdev's testbed, handlers, clients, ioctl data).
#pragma once

#include <utility>

#include <umockdev.h>

namespace sim::usbfs {

template <class T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static GObjectRef adopt(T* object)
    {
        GObjectRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own (a "transfer none" result).
    static GObjectRef share(T* object)
    {
        if (object)
            g_object_ref(object);
        return adopt(object);
    }
    ~GObjectRef() { reset(); }
    GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset()
    {
        if (object_)
            g_object_unref(std::exchange(object_, nullptr));
    }

private:
    T* object_ = nullptr;
};

} // namespace sim::usbfs
