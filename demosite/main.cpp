// Runs the demo site until SIGINT or SIGTERM, or until stdin closes with --exit-on-stdin-eof,
// so that a script that started it can tie the site's life to its own.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demosite/DemoSite.h"

namespace {

// Returns 2, which main passes on as the exit status for every malformed argument.
int Usage() {
    std::fprintf(stderr,
                 "usage: varnock-demo-site [--port N] [--host H] [--seed S] [--state-dir D] "
                 "[--latency-ms N] [--address-lifetime-s N] [--exit-on-stdin-eof]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnock::demosite;
    DemoSiteOptions options;
    int latencyMs = 0;
    long long addressLifetimeS = 0;
    bool exitOnStdinEof = false;
    // Every option except --exit-on-stdin-eof takes the following argument as its value. An option
    // given last without its value, or an unknown option, ends with the usage text.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--exit-on-stdin-eof") {
            exitOnStdinEof = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* value = argv[++i];
        char* end = nullptr;
        if (argument == "--host") {
            options.host = value;
        } else if (argument == "--state-dir") {
            options.stateDir = value;
        } else if (argument == "--port" || argument == "--seed" || argument == "--latency-ms" ||
                   argument == "--address-lifetime-s") {
            // The value must be base-10 digits filling the whole argument. "80x" and an empty
            // value both stop at the usage text.
            const unsigned long long number = std::strtoull(value, &end, 10);
            if (end == value || *end != '\0') {
                return Usage();
            }
            if (argument == "--port") {
                options.port = static_cast<int>(number);
            } else if (argument == "--seed") {
                options.seed = number;
            } else if (argument == "--address-lifetime-s") {
                // The lifetime is capped at 365 days, 31,536,000 seconds, so the later times-1000
                // conversion to milliseconds stays within long long, at about 3.2e10.
                addressLifetimeS = static_cast<long long>(std::min(number, 86400ULL * 365));
            } else {
                latencyMs = static_cast<int>(number);
            }
        } else {
            return Usage();
        }
    }

    // Blocked before any thread starts, so that only the signal descriptor sees them.
    sigset_t signals;
    // SIGHUP is blocked and watched along with SIGINT and SIGTERM, so it also ends the wait loop
    // through the signal descriptor.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("signalfd");
        return 1;
    }

    DemoSite site(options);
    if (!site.Start()) {
        std::fprintf(stderr, "varnock-demo-site: cannot start on %s:%d\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    // Latency and address lifetime are set after a successful Start. Zero for either is passed
    // through as given.
    site.SetApiLatencyMs(latencyMs);
    site.SetAddressLifetimeMs(addressLifetimeS * 1000);
    // These lines go to the script that started the site. "ready" comes last and stdout is
    // flushed, so the reader has every value before it acts.
    std::printf("api-host %s\n", site.ApiHost().c_str());
    std::printf("web-origin %s\n", site.WebOrigin().c_str());
    std::printf("ca-file %s\n", site.CaFile().c_str());
    std::printf("uploaders");
    for (const Uploader& uploader : site.catalog().uploaders) {
        std::printf(" %lld", static_cast<long long>(uploader.uid));
    }
    std::printf("\nready\n");
    std::fflush(stdout);

    // Both entries exist, but without --exit-on-stdin-eof only the first is polled, so stdin is
    // never watched.
    pollfd entries[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = exitOnStdinEof ? 2 : 1;
    for (;;) {
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(entries, count, -1) < 0) {
            continue;
        }
        // Any event on the signal descriptor ends the loop. The pending signal is never read; the
        // process stops the site and exits.
        if (entries[0].revents != 0) {
            break;
        }
        if (count > 1 && entries[1].revents != 0) {
            // Input on stdin is read and discarded. End of file, or a read error after a hang-up,
            // ends the loop.
            char discard[512];
            if (read(STDIN_FILENO, discard, sizeof discard) <= 0) {
                break;
            }
        }
    }
    // The site is stopped before the signal descriptor is closed, and the exit status is 0
    // whichever way the loop ended.
    site.Stop();
    close(signalFd);
    return 0;
}
