/*
 * Netlink sockets of the board's drivers (the HDMI receiver's input-timing
 * reports). On the board board_netlink_socket is socket(AF_NETLINK,
 * SOCK_RAW, protocol) bound to port id 0 and the group mask. On the host it
 * is a datagram socket of the board that receives what the simulated
 * drivers multicast to those groups (hdmirx_sim.h): each datagram is one
 * netlink message, a 16-byte header and the payload, as recv or recvmsg
 * without address give it on the board.
 */
#ifndef BOARD_NETLINK_H
#define BOARD_NETLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor, or -1 with errno set (socket or bind failed). */
int board_netlink_socket(int protocol, unsigned int groups);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_NETLINK_H */
