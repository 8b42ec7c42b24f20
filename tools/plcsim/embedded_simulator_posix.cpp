/*
 * Runs a LinkServer on the master side of a pseudo-terminal pair in a thread of its own, while the
 * caller hands the other side's path to the host. start() checks and opens everything before it
 * replaces the model and server, then launches the thread; stop() wakes and joins it before
 * closing the pair. The model is shared with the serving thread under modelMutex, and the line
 * error under errorMutex.
 */
#include "embedded_simulator.h"

#include "memory_file.h"
#include "pty.h"

#include <mutex>
#include <thread>

namespace talmo::sim {

// The server holds references to the model and its mutex, so both are declared before it and
// destroyed after it.
struct EmbeddedSimulator::Impl {
    std::unique_ptr<PlcModel> model;
    std::mutex modelMutex;
    std::unique_ptr<LinkServer> server;
    StopSignal stop;
    PtyPair pty;
    std::thread thread;
    mutable std::mutex errorMutex;
    QString error;
};

EmbeddedSimulator::EmbeddedSimulator() : impl_(std::make_unique<Impl>()) {}

EmbeddedSimulator::~EmbeddedSimulator() {
    stop();
}

QString EmbeddedSimulator::start(const EmbeddedOptions& options, QString* error) {
    // Must come first: the old thread uses the objects replaced below, and assigning to a joinable
    // std::thread ends the process.
    stop();
    QString why;
    if (!impl_->stop.valid()) {
        why = QStringLiteral("cannot create the stop pipe");
    } else if (options.stations.empty()) {
        why = QStringLiteral("no station to serve");
    }
    auto model = std::make_unique<PlcModel>(options.stations);
    if (why.isEmpty() && !options.memoryFile.isEmpty()) {
        loadMemoryFile(*model, options.memoryFile, &why);
    }
    PtyPair pty;
    if (why.isEmpty()) {
        openPtyPair(&pty, &why);
    }
    if (!why.isEmpty()) {
        if (error != nullptr) {
            *error = why;
        }
        return QString();
    }

    ServerOptions serverOptions;
    serverOptions.faults = options.faults;
    serverOptions.wireTime = options.baud > 0;
    serverOptions.pacing = options.baud > 0 ? options.pacing : ReplyPacing::Whole;
    serverOptions.turnaroundUs = options.turnaroundUs;
    serverOptions.line.baud = options.baud;
    serverOptions.line.dataBits = options.dataBits;
    serverOptions.line.parity = options.parity;
    serverOptions.line.stopBits = options.stopBits;
    serverOptions.liveValues = options.liveValues;
    serverOptions.trace = options.trace;

    {
        std::lock_guard<std::mutex> lock(impl_->modelMutex);
        impl_->model = std::move(model);
    }
    impl_->server = std::make_unique<LinkServer>(*impl_->model, impl_->modelMutex, serverOptions);
    impl_->pty = pty;
    // Clears what an earlier stop() signalled, before the new thread looks at it.
    impl_->stop.reset();
    {
        std::lock_guard<std::mutex> lock(impl_->errorMutex);
        impl_->error.clear();
    }
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] {
        QString lineError;
        if (!impl->server->run(impl->pty.master, impl->stop.fd(), &lineError)) {
            std::lock_guard<std::mutex> lock(impl->errorMutex);
            impl->error = lineError;
        }
    });
    return pty.path;
}

// The pair is closed after the join because the thread reads impl_->pty.master until then. Model
// and server stay, so memory and statistics can still be read afterwards.
void EmbeddedSimulator::stop() {
    if (impl_->thread.joinable()) {
        impl_->stop.notify();
        impl_->thread.join();
    }
    closePtyPair(&impl_->pty);
}

bool EmbeddedSimulator::running() const {
    return impl_->thread.joinable();
}

void EmbeddedSimulator::withModel(const std::function<void(PlcModel&)>& fn) {
    // Held while fn runs, so fn must not call withModel() again: std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(impl_->modelMutex);
    if (impl_->model) {
        fn(*impl_->model);
    }
}

void EmbeddedSimulator::setFaults(const FaultOptions& faults) {
    if (impl_->server) {
        impl_->server->setFaults(faults);
    }
}

ServerStats EmbeddedSimulator::stats() const {
    return impl_->server ? impl_->server->stats() : ServerStats{};
}

QString EmbeddedSimulator::lastError() const {
    std::lock_guard<std::mutex> lock(impl_->errorMutex);
    return impl_->error;
}

} // namespace talmo::sim
