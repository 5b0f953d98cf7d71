/*
 * Sockets of board drivers. On the board board_socket is socket(2). On the
 * host the netlink protocols of the HDMI receiver's driver (21, and 22 on
 * one board) are served by the netlink user-socket family of the board's
 * network namespace, where the board stand-in sends the driver's
 * input-timing reports (board::ReportInputTiming); every other socket is
 * the system's.
 */
#ifndef BOARD_SOCK_H
#define BOARD_SOCK_H

#ifdef __cplusplus
extern "C" {
#endif

int board_socket(int domain, int type, int protocol);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_SOCK_H */
