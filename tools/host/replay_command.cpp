#include "host_session.h"
namespace talmo::host {
int runReplay(Session&) {
    return kExitUsage;
}
} // namespace talmo::host
