/*
 * Hands control to hidbridge::Main, whose result becomes the exit status.
 */
#include "hidbridge.h"

int main() {
    return hidbridge::Main();
}
