/* The sandbox of tools/sandbox in one process: new mount, network, IPC, PID
 * and UTS namespaces, the new root, the network (hub bridge, eth0) and the
 * board's limits, made with system calls and netlink instead of a process
 * per step; then the command runs as the child of this program, which stays
 * PID 1 of the sandbox (it reaps orphans) and ends with the command's status.
 * What it makes is described in tools/sandbox and docs/sandbox.md; tools/sandbox
 * compiles it on first use.
 *
 * Usage: sandbox-init TOOLS-DIR WORKDIR BOARD-ID command [args...]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#define STAGE "/mnt"

static void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("tools/sandbox: ", stderr);
    vfprintf(stderr, fmt, ap);
    if (errno) fprintf(stderr, ": %s", strerror(errno));
    fputc('\n', stderr);
    va_end(ap);
    exit(125);
}

/* ---- files and mounts ---- */

static void mkdir_p(const char* path, mode_t mode) {
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", path);
    for (char* p = buf + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) die("mkdir %s", buf);
        *p = '/';
    }
    if (mkdir(buf, mode) != 0 && errno != EEXIST) die("mkdir %s", buf);
    errno = 0;
}

static void do_mount(const char* src, const char* dst, const char* type, unsigned long flags,
                     const char* data) {
    if (mount(src, dst, type, flags, data) != 0) die("mount %s on %s", src, dst);
}

static void write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open %s", path);
    size_t n = strlen(text);
    if (write(fd, text, n) != (ssize_t)n) die("write %s", path);
    close(fd);
}

static void copy_file(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return; /* no font: the sandbox goes without */
    struct stat st;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || fstat(in, &st) != 0) die("copy to %s", to);
    off_t off = 0;
    while (off < st.st_size) {
        ssize_t n = sendfile(out, in, &off, (size_t)(st.st_size - off));
        if (n <= 0) die("copy to %s", to);
    }
    close(in);
    close(out);
}

static int under_fresh_path(const char* p) {
    static const char* fresh[] = {"/tmp/", "/run/", "/data/", "/version/", "/uuid/", "/font/", "/home/",
                                  "/media/", "/mnt/", "/dev/shm/", NULL};
    for (const char** f = fresh; *f; ++f)
        if (strncmp(p, *f, strlen(*f)) == 0) return 1;
    return 0;
}

static int is_fresh_or_own(const char* name) {
    static const char* skip[] = {"proc", "sys", "dev", "tmp", "run", "data", "version", "uuid", "font",
                                 "home", "mnt", "media", "lost+found", NULL};
    for (const char** s = skip; *s; ++s)
        if (strcmp(name, *s) == 0) return 1;
    return 0;
}

static void make_root(const char* tools, const char* workdir, const char* board_id) {
    char a[4096], b[4096];
    do_mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL);

    /* A project or working directory under a fresh path (a checkout under
     * /tmp, /home, /mnt, ...) stays visible at its path. It is held open
     * from here: the new root's tmpfs on STAGE hides the host's /mnt. */
    const char* keep[2] = {NULL, workdir};
    int keep_fd[2] = {-1, -1};
    char top[4096];
    snprintf(top, sizeof top, "%s", tools);
    char* slash = strrchr(top, '/');
    if (slash && slash != top) *slash = '\0';
    keep[0] = top;
    for (int i = 0; i < 2; ++i) {
        if (!under_fresh_path(keep[i]) || (i == 1 && strcmp(keep[0], keep[1]) == 0)) continue;
        keep_fd[i] = open(keep[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (keep_fd[i] < 0) die("open %s", keep[i]);
    }

    do_mount("sbxroot", STAGE, "tmpfs", 0, "mode=0755");

    /* The host's top-level directories (and links to directories). */
    DIR* root = opendir("/");
    if (!root) die("opendir /");
    for (struct dirent* e; (e = readdir(root));) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        if (is_fresh_or_own(e->d_name)) continue;
        struct stat st;
        snprintf(a, sizeof a, "/%s", e->d_name);
        if (stat(a, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        snprintf(b, sizeof b, STAGE "/%s", e->d_name);
        mkdir_p(b, 0755);
        do_mount(a, b, NULL, MS_BIND | MS_REC, NULL);
    }
    closedir(root);

    static const char* dirs[] = {"proc", "sys", "dev", "tmp", "run", "data", "version", "uuid", "font",
                                 "home", "media", "mnt", NULL};
    for (const char** d = dirs; *d; ++d) {
        snprintf(a, sizeof a, STAGE "/%s", *d);
        mkdir_p(a, 0755);
    }
    do_mount("/dev", STAGE "/dev", NULL, MS_BIND | MS_REC, NULL);
    do_mount("shm", STAGE "/dev/shm", "tmpfs", 0, "mode=1777");
    do_mount("proc", STAGE "/proc", "proc", 0, NULL);
    do_mount("sysfs", STAGE "/sys", "sysfs", 0, NULL);
    static const char* fresh[] = {"run", "data", "version", "uuid", "font", "home", "media", NULL};
    for (const char** d = fresh; *d; ++d) {
        snprintf(a, sizeof a, STAGE "/%s", *d);
        snprintf(b, sizeof b, "sbx-%s", *d);
        do_mount(b, a, "tmpfs", 0, "mode=0755");
    }
    do_mount("sbx-tmp", STAGE "/tmp", "tmpfs", 0, "mode=1777");

    /* The kept project and working directories, at their paths. */
    for (int i = 0; i < 2; ++i) {
        if (keep_fd[i] < 0) continue;
        snprintf(a, sizeof a, STAGE "%s", keep[i]);
        mkdir_p(a, 0755);
        snprintf(b, sizeof b, "/proc/self/fd/%d", keep_fd[i]);
        do_mount(b, a, NULL, MS_BIND | MS_REC, NULL);
        close(keep_fd[i]);
    }

    /* Board identity, font, the board's scripts, the sandbox's marker. */
    mkdir_p(STAGE "/data/log", 0755);
    mkdir_p(STAGE "/run/node-sandbox/boards", 0755);
    snprintf(a, sizeof a, "{\"board\":\"%s\",\"ver\":\"1\"}\n", board_id);
    write_file(STAGE "/version/hardware_info", a);
    write_file(STAGE "/version/hardware_name", "sandbox-board\n");
    copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", STAGE "/font/font.ttc");
    mkdir_p(STAGE "/home/public", 0755);
    static const char* scripts[] = {"gpio", "readFileInfo.sh", "sysmonitor.sh", NULL};
    for (const char** s = scripts; *s; ++s) {
        snprintf(a, sizeof a, "%s/fakes/public/%s", tools, *s);
        snprintf(b, sizeof b, STAGE "/home/public/%s", *s);
        if (symlink(a, b) != 0) die("symlink %s", b);
    }
    write_file(STAGE "/run/node-sandbox/marker", "1\n");
}

/* ---- netlink ---- */

struct req {
    struct nlmsghdr h;
    char buf[1024];
};

static struct rtattr* add_attr(struct nlmsghdr* h, unsigned short type, const void* data, size_t len) {
    struct rtattr* a = (struct rtattr*)((char*)h + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = (unsigned short)RTA_LENGTH(len);
    if (len) memcpy(RTA_DATA(a), data, len);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
    return a;
}
static void end_nest(struct nlmsghdr* h, struct rtattr* nest) {
    nest->rta_len = (unsigned short)((char*)h + h->nlmsg_len - (char*)nest);
}

static int rtnl_open(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) die("netlink socket");
    return fd;
}

static void rtnl_talk(int fd, struct nlmsghdr* h, const char* what) {
    static unsigned seq;
    h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = ++seq;
    if (send(fd, h, h->nlmsg_len, 0) < 0) die("netlink send (%s)", what);
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) die("netlink receive (%s)", what);
        for (struct nlmsghdr* r = (struct nlmsghdr*)buf; NLMSG_OK(r, (size_t)n); r = NLMSG_NEXT(r, n)) {
            if (r->nlmsg_seq != h->nlmsg_seq || r->nlmsg_type != NLMSG_ERROR) continue;
            int err = ((struct nlmsgerr*)NLMSG_DATA(r))->error;
            if (err) {
                errno = -err;
                die("%s", what);
            }
            return;
        }
    }
}

/* A new request of the given type with a zeroed header of len bytes. */
static void* new_msg(struct req* r, unsigned short type, unsigned short flags, size_t len) {
    memset(r, 0, sizeof *r);
    r->h.nlmsg_len = (unsigned)NLMSG_LENGTH(len);
    r->h.nlmsg_type = type;
    r->h.nlmsg_flags = flags;
    return NLMSG_DATA(&r->h);
}

static struct ifinfomsg* link_msg(struct req* r, unsigned short flags) {
    struct ifinfomsg* ifi = new_msg(r, RTM_NEWLINK, flags, sizeof *ifi);
    ifi->ifi_family = AF_UNSPEC;
    return ifi;
}

/* Sets a link up by index or by name (index 0), with an optional master. */
static void link_up(int fd, int index, const char* name, int master) {
    struct req r;
    struct ifinfomsg* ifi = link_msg(&r, 0);
    ifi->ifi_index = index;
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    if (name) add_attr(&r.h, IFLA_IFNAME, name, strlen(name) + 1);
    if (master) add_attr(&r.h, IFLA_MASTER, &master, sizeof master);
    rtnl_talk(fd, &r.h, name ? name : "link up");
}

static void add_bridge(int fd, const char* name) {
    struct req r;
    struct ifinfomsg* ifi = link_msg(&r, NLM_F_CREATE | NLM_F_EXCL);
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    add_attr(&r.h, IFLA_IFNAME, name, strlen(name) + 1);
    struct rtattr* info = add_attr(&r.h, IFLA_LINKINFO, NULL, 0);
    add_attr(&r.h, IFLA_INFO_KIND, "bridge", 6);
    struct rtattr* data = add_attr(&r.h, IFLA_INFO_DATA, NULL, 0);
    unsigned char off = 0; /* no snooping: every group reaches every board */
    add_attr(&r.h, IFLA_BR_MCAST_SNOOPING, &off, 1);
    end_nest(&r.h, data);
    end_nest(&r.h, info);
    rtnl_talk(fd, &r.h, "bridge sbx0");
}

static void add_veth(int fd, const char* name, const char* peer, int peer_ns) {
    struct req r;
    link_msg(&r, NLM_F_CREATE | NLM_F_EXCL);
    add_attr(&r.h, IFLA_IFNAME, name, strlen(name) + 1);
    struct rtattr* info = add_attr(&r.h, IFLA_LINKINFO, NULL, 0);
    add_attr(&r.h, IFLA_INFO_KIND, "veth", 4);
    struct rtattr* data = add_attr(&r.h, IFLA_INFO_DATA, NULL, 0);
    struct rtattr* p = add_attr(&r.h, VETH_INFO_PEER, NULL, 0);
    struct ifinfomsg peer_ifi = {.ifi_family = AF_UNSPEC};
    memcpy(RTA_DATA(p), &peer_ifi, sizeof peer_ifi);
    r.h.nlmsg_len += NLMSG_ALIGN(sizeof peer_ifi);
    add_attr(&r.h, IFLA_IFNAME, peer, strlen(peer) + 1);
    add_attr(&r.h, IFLA_NET_NS_FD, &peer_ns, sizeof peer_ns);
    end_nest(&r.h, p);
    end_nest(&r.h, data);
    end_nest(&r.h, info);
    rtnl_talk(fd, &r.h, "veth eth0");
}

static void add_address(int fd, int index, const char* ip, unsigned char prefix) {
    struct req r;
    struct ifaddrmsg* ifa = new_msg(&r, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof *ifa);
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = prefix;
    ifa->ifa_index = (unsigned)index;
    struct in_addr a;
    inet_pton(AF_INET, ip, &a);
    add_attr(&r.h, IFA_LOCAL, &a, sizeof a);
    add_attr(&r.h, IFA_ADDRESS, &a, sizeof a);
    rtnl_talk(fd, &r.h, "eth0 address");
}

static void add_route(int fd, int index, const char* dst, unsigned char len) {
    struct req r;
    struct rtmsg* rt = new_msg(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sizeof *rt);
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = len;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    if (len) {
        struct in_addr a;
        inet_pton(AF_INET, dst, &a);
        add_attr(&r.h, RTA_DST, &a, sizeof a);
    }
    add_attr(&r.h, RTA_OIF, &index, sizeof index);
    rtnl_talk(fd, &r.h, "route");
}

static void make_network(void) {
    /* The hub: a network namespace of its own, named as `ip netns` names
     * one (a bind of it under the new root's /run/netns), with the bridge. */
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) die("own network namespace");
    if (unshare(CLONE_NEWNET) != 0) die("hub namespace");
    mkdir_p(STAGE "/run/netns", 0755);
    write_file(STAGE "/run/netns/hub", "");
    do_mount("/proc/self/ns/net", STAGE "/run/netns/hub", NULL, MS_BIND, NULL);
    int hub = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int rtnl_hub = rtnl_open();
    link_up(rtnl_hub, 1, NULL, 0);
    add_bridge(rtnl_hub, "sbx0");
    int bridge = (int)if_nametoindex("sbx0");
    if (setns(own, CLONE_NEWNET) != 0) die("back to the sandbox's namespace");

    int rtnl = rtnl_open();
    link_up(rtnl, 1, NULL, 0);
    add_veth(rtnl, "eth0", "sbx-b0", hub);
    int eth0 = (int)if_nametoindex("eth0");
    if (!eth0) die("eth0");
    add_address(rtnl, eth0, "10.77.0.2", 24);
    link_up(rtnl, eth0, NULL, 0);
    add_route(rtnl, eth0, "224.0.0.0", 4);
    add_route(rtnl, eth0, NULL, 0);
    link_up(rtnl_hub, 0, "sbx-b0", bridge);
    close(rtnl);
    close(rtnl_hub);
    close(hub);
    close(own);
}

/* ---- the board's limits and the command ---- */

static void write_proc(const char* path, const char* value) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, value, strlen(value)) < 0) die("%s", path);
    close(fd);
}

static void wait_eth0_up(void) {
    /* The kernel brings a veth pair up asynchronously, mostly within a
     * millisecond or two; looked at every millisecond, for 10 s at most. */
    for (int i = 0; i < 10000; ++i) {
        char state[16] = "";
        int fd = open(STAGE "/sys/class/net/eth0/operstate", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, state, sizeof state - 1);
            close(fd);
            if (n >= 2 && strncmp(state, "up", 2) == 0) return;
        }
        struct timespec ts = {0, 1000 * 1000};
        nanosleep(&ts, NULL);
    }
}

static int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

static int sandbox_pid1(const char* tools, const char* workdir, const char* board_id, char** cmd) {
    make_root(tools, workdir, board_id);
    make_network();
    if (sethostname("sandbox-board0", 14) != 0) die("hostname");
    /* Message-queue limits as the board's kernel has them (the node programs
     * raise msg_qbytes to 5 MiB; a control record holds up to a whole
     * datagram); these are per IPC namespace. */
    write_proc("/proc/sys/kernel/msgmnb", "5242880");
    write_proc("/proc/sys/kernel/msgmax", "1048576");
    /* A real-time thread may run 1 s without blocking (SIGXCPU), 2 s at most. */
    struct rlimit rt = {1000000, 2000000};
    if (setrlimit(RLIMIT_RTTIME, &rt) != 0) die("RLIMIT_RTTIME");

    char path[8192];
    const char* old = getenv("PATH");
    snprintf(path, sizeof path, "%s/fakes/bin:%s", tools, old ? old : "/usr/bin:/bin");
    setenv("PATH", path, 1);
    setenv("NODE_SANDBOX", "1", 1);
    setenv("NODE_SANDBOX_ETH0", "10.77.0.2", 1);
    setenv("NODE_SANDBOX_TOOLS", tools, 1);
    setenv("NODE_SANDBOX_FAKE_LOG", "/tmp/board-tools.log", 1);
    wait_eth0_up();

    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        if (chroot(STAGE) != 0 || chdir(workdir) != 0) die("new root");
        execvp(cmd[0], cmd);
        fprintf(stderr, "tools/sandbox: %s: %s\n", cmd[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }
    /* PID 1 reaps every orphan until the command ends. */
    for (;;) {
        int st;
        pid_t p = waitpid(-1, &st, 0);
        if (p == child) return status_of(st);
        if (p < 0 && errno != EINTR) return 125;
    }
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: sandbox-init TOOLS-DIR WORKDIR BOARD-ID command [args...]\n");
        return 2;
    }
    const char* tools = argv[1];
    const char* workdir = argv[2];
    const char* board_id = argv[3];
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS) != 0)
        die("namespaces");
    pid_t pid1 = fork();
    if (pid1 < 0) die("fork");
    if (pid1 == 0) {
        /* The whole sandbox dies with the process that started it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        exit(sandbox_pid1(tools, workdir, board_id, argv + 4));
    }
    /* Like unshare(1): the starter outlives interrupts and waits for the sandbox. */
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    int st;
    while (waitpid(pid1, &st, 0) < 0) {
        if (errno != EINTR) return 125;
    }
    return status_of(st);
}
