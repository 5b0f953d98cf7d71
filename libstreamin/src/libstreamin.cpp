// The two exported functions of the shared library.
#include "libstreamin.h"
#include "tiny_rtsp.h"

extern "C" {

LIBSTREAMIN_API libstreamin_i* new_libstreamin() { return new tiny_rtsp(); }

LIBSTREAMIN_API void delete_libstreamin(libstreamin_i* client) {
    if (!client) return;
    auto* rtsp = static_cast<tiny_rtsp*>(client);
    rtsp->close_rtsp();
    delete rtsp;
}
}
