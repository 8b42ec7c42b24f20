// libmodbus over a pseudo-terminal, in the shape of talmo-host watch D100:16
// against talmo-plcsim: a Modbus RTU client reads 16 holding registers from
// 100 on, again and again, from a libmodbus RTU server (modbus_mapping_new,
// modbus_receive, modbus_reply) on the master side of the pseudo-terminal,
// both at 115200 8N1, station 1. Commands as in bench/pty_peer.h:
//
//   talmo-bench-modbus serve
//   talmo-bench-modbus client /dev/pts/N --duration 3
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_modbus_measured talmo-bench-modbus client /dev/pts/N 5000
//   talmo-bench-modbus pair 1000
//
// Under callgrind, instructions per modbus_read_registers = collected / N
// (the warm-up of 100 reads is not counted). libmodbus does its own I/O, so
// the count holds its system calls' user-space side too (write, then a
// select and a read for each of the reply's three parts).
#include "pty_peer.h"

#include <modbus.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int kStation = 1;
constexpr int kFirstRegister = 100;
constexpr int kRegisters = 16;

// What the server's holding registers hold, so the client can check.
std::uint16_t registerValue(int address) {
    return static_cast<std::uint16_t>(0x1234 + 7 * address);
}

modbus_t* newContext(const char* device) {
    modbus_t* ctx = modbus_new_rtu(device, 115200, 'N', 8, 1);
    // Time-outs far above any exchange's time (libmodbus's own 0.5 s can
    // pass on a loaded machine): a run fails only when a side is gone.
    if (ctx == nullptr || modbus_set_slave(ctx, kStation) != 0 ||
        modbus_set_response_timeout(ctx, 5, 0) != 0 || modbus_set_byte_timeout(ctx, 5, 0) != 0) {
        std::fprintf(stderr, "talmo-bench-modbus: %s\n", modbus_strerror(errno));
        if (ctx != nullptr) {
            modbus_free(ctx);
        }
        return nullptr;
    }
    return ctx;
}

int serveModbus(int fd) {
    // The context never opens its device: it serves the master side's
    // descriptor, which has no path to open.
    modbus_t* ctx = newContext("pseudo-terminal master");
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kFirstRegister + kRegisters, 0);
    if (ctx == nullptr || map == nullptr || modbus_set_socket(ctx, fd) != 0) {
        std::fprintf(stderr, "talmo-bench-modbus: server: %s\n", modbus_strerror(errno));
        modbus_mapping_free(map);
        if (ctx != nullptr) {
            modbus_free(ctx);
        }
        return 1;
    }
    for (int a = 0; a < map->nb_registers; ++a) {
        map->tab_registers[a] = registerValue(a);
    }
    std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
    int rc = 0;
    for (;;) {
        const int length = modbus_receive(ctx, query.data());
        if (length > 0) {
            if (modbus_reply(ctx, query.data(), length, map) < 0) {
                std::fprintf(stderr, "talmo-bench-modbus: reply: %s\n", modbus_strerror(errno));
                rc = 1;
                break;
            }
        } else if (length < 0 && (errno == EIO || errno == ECONNRESET)) {
            break; // the terminal side was closed: the end of a pair
        } else if (length < 0 && errno == EBADF) {
            rc = 1;
            break;
        }
        // 0 (a request for another station) or a bad frame: the next one.
    }
    modbus_mapping_free(map);
    modbus_free(ctx); // the descriptor is the caller's
    return rc;
}

class ModbusClient : public talmo::bench::PeerClient {
public:
    explicit ModbusClient(modbus_t* ctx) : ctx_(ctx) {}
    ~ModbusClient() override {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    bool exchange() override {
        return modbus_read_registers(ctx_, kFirstRegister, kRegisters, registers_.data()) ==
               kRegisters;
    }
    long measured(long n) override;
    const char* why() const override { return modbus_strerror(errno); }
    bool lastReplyRight() const override {
        for (int i = 0; i < kRegisters; ++i) {
            if (registers_[static_cast<std::size_t>(i)] != registerValue(kFirstRegister + i)) {
                return false;
            }
        }
        return true;
    }

private:
    modbus_t* ctx_;
    std::array<std::uint16_t, kRegisters> registers_{};
};

} // namespace

extern "C" __attribute__((noinline)) long
talmo_bench_modbus_measured(modbus_t* ctx, std::uint16_t* registers, long n) {
    long good = 0;
    while (good < n &&
           modbus_read_registers(ctx, kFirstRegister, kRegisters, registers) == kRegisters) {
        ++good;
    }
    return good;
}

long ModbusClient::measured(long n) {
    return talmo_bench_modbus_measured(ctx_, registers_.data(), n);
}

namespace {

std::unique_ptr<talmo::bench::PeerClient> connectModbus(const char* path) {
    modbus_t* ctx = newContext(path);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "talmo-bench-modbus: %s: %s\n", path, modbus_strerror(errno));
        modbus_free(ctx);
        return nullptr;
    }
    return std::make_unique<ModbusClient>(ctx);
}

} // namespace

int main(int argc, char** argv) {
    const talmo::bench::PeerProgram program{"talmo-bench-modbus", serveModbus, connectModbus};
    return talmo::bench::peerMain(program, argc, argv);
}
