// OwnerWake where the system is not a POSIX one (Windows): a queued call on
// the owner's event loop.
#include "owner_wake.h"

namespace talmo::host {

struct OwnerWake::Impl {
    QObject* context = nullptr;
    std::function<void()> onWake;
};

OwnerWake::OwnerWake(QObject* context, std::function<void()> onWake)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = context;
    impl_->onWake = std::move(onWake);
}

OwnerWake::~OwnerWake() = default;

void OwnerWake::post() {
    Impl* impl = impl_.get();
    QMetaObject::invokeMethod(
        impl->context, [impl] { impl->onWake(); }, Qt::QueuedConnection);
}

} // namespace talmo::host
