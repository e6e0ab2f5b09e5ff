#pragma once
// Network namespaces for runs across a real link: each one is held by a child process of its
// own that dies with the process that made it, so a namespace, and the veth pairs into it,
// never outlive the run, however it ends. Nothing is named outside the namespaces: parallel
// runs cannot collide, and the addresses given to their interfaces exist only inside them.
// Making them takes root.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvellink::selftest {

class NetNamespace {
  public:
    // A fresh namespace with only loopback, up. Throws std::runtime_error when the system
    // refuses one.
    NetNamespace();
    // Ends the holder; the namespace goes with the last program in it.
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    [[nodiscard]] pid_t holder() const noexcept { return holder_; }
    // The command that starts a program inside this namespace, to put before its arguments;
    // the program is killed should the process that started it die first.
    [[nodiscard]] std::vector<std::string> launcher() const;
    // Runs `ip` with `args` inside this namespace. Throws std::runtime_error with its error
    // output when it fails.
    void ip(const std::vector<std::string>& args) const;

  private:
    pid_t holder_ = -1;
};

// One end of a veth pair: its interface name and its address with prefix ("10.231.1.1/24").
struct VethEnd {
    const NetNamespace* ns = nullptr;
    std::string name;
    std::string address;
};

// A veth pair between two namespaces, each end up with its address and the subnet's
// broadcast address. Throws std::runtime_error when the system refuses it.
void join(const VethEnd& a, const VethEnd& b);

// Why namespaces joined by veth pairs cannot be made here (not root, or refused), tried
// once; empty when they can.
[[nodiscard]] const std::string& namespaces_unavailable();

}  // namespace corvellink::selftest
