// Tells when each dfu-util run of the guest starts and ends, from the
// kernel's process events (the netlink process connector), so that a test
// can set the tool's runs beside the unit's own log without the tool logging
// anything more. One line per event, on standard output:
//
//   exec MS PID ARG0 ARG1 ...   a process became dfu-util (its argument list)
//   exit MS PID CODE            that process ended (its exit code, or 128+signal)
//
// MS is the event's time in milliseconds of CLOCK_MONOTONIC, the clock the
// boot loader's --steps lines and the program driver's lines use. Prints
// "ready" once it listens. Needs root (CAP_NET_ADMIN); ends on SIGTERM.
//
//   vunit_procwatch [NAME]   (default dfu-util: the program name to follow)
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool send_listen(int sock)
{
    // A netlink header, the connector's header, then the operation.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto *header = reinterpret_cast<nlmsghdr *>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_pid = static_cast<__u32>(getpid());
    header->nlmsg_type = NLMSG_DONE;
    auto *message = static_cast<cn_msg *>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    return send(sock, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string name = argc > 1 ? argv[1] : "dfu-util";
    const int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (sock < 0) {
        std::perror("vunit_procwatch: socket");
        return 1;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = static_cast<__u32>(getpid());
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || !send_listen(sock)) {
        std::perror("vunit_procwatch: listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::set<int> followed;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            break;
        }
        int left = static_cast<int>(got);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(h));
            const auto *event = reinterpret_cast<const proc_event *>(message->data);
            const double ms = static_cast<double>(event->timestamp_ns) / 1e6;
            if (event->what == proc_event::PROC_EVENT_EXEC) {
                const int pid = event->event_data.exec.process_pid;
                if (pid != event->event_data.exec.process_tgid)
                    continue;
                const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
                if (comm.compare(0, name.size(), name) != 0)
                    continue;
                std::string args = read_file("/proc/" + std::to_string(pid) + "/cmdline");
                for (char &c : args)
                    if (c == '\0')
                        c = ' ';
                followed.insert(pid);
                std::printf("exec %.3f %d %s\n", ms, pid, args.c_str());
                std::fflush(stdout);
            } else if (event->what == proc_event::PROC_EVENT_EXIT) {
                const int pid = event->event_data.exit.process_pid;
                if (pid != event->event_data.exit.process_tgid || !followed.erase(pid))
                    continue;
                const unsigned status = event->event_data.exit.exit_code;
                const unsigned code = (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff;
                std::printf("exit %.3f %d %u\n", ms, pid, code);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
