/*
 * Hands the whole run to hidsender::Main and returns its result.
 */
#include "device_watch.h"

int main() {
    return hidsender::Main();
}
