// Helpers for firewall tests that run inside a private network namespace:
// a routed stand-in uplink, listeners on the cores' ports, clients running
// under an app's uid, tool overrides inside the mount namespace, and shell
// listings of the live tables.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>

#include "controller/steering/caps.h"
#include "support/testenv.h"

namespace zelk::nftest {

// Every ability this machine's iptables has.
Caps fullCaps();

// Points the run directory at a fresh temporary directory (created) and
// turns logging on.
struct RunDir {
  RunDir();
  test::TempDir data;
  test::TempDir mod;
  std::string file(const std::string& name) const;
  // The controller log written so far.
  std::string log() const;
};

// A stand-in uplink "wlan0" (192.0.2.1/24, 2001:db8::1/64) with default routes,
// so that connections to public addresses leave through OUTPUT.
void setupUplink(const std::string& dev = "wlan0");

// Runs cmd through /bin/sh; returns standard output and error together.
std::string sh(const std::string& cmd, int* exitCode = nullptr);

// A listening socket on every address of the family; transparent sockets
// accept what TPROXY hands over.
struct Listener {
  int fd = -1;
  bool udp = false;
  Listener(int port, bool transparent, bool udp = false, bool v6 = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // TCP: accepts one connection within timeoutMs, reads a line, answers
  // "pong" and returns the connection's local address as "ip:port" (the
  // address the client asked for under TPROXY); "" when nothing arrived.
  // UDP: receives one datagram and returns its destination the same way.
  std::string serveOne(int timeoutMs = 1500, int* connFd = nullptr);
};

enum ClientResult { kReplied = 0, kRefused = 1, kTimeout = 2, kOtherError = 3 };
// Forks a child that drops to uid/gid (no supplementary groups) and runs fn;
// returns fn's result (or kOtherError when the child failed).
int runAs(int uid, int gid, const std::function<int()>& fn);
// The same, started now and collected by wait() (killed if never waited for),
// so that the test can serve the client meanwhile.
struct AsyncClient {
  AsyncClient(int uid, int gid, const std::function<int()>& fn);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;
  int wait();
  // Like wait, but gives up after timeoutMs: returns -1 then (child killed).
  int waitOrKill(int timeoutMs);
  int pid = -1;
};
// Addresses may carry a device ("fe80::9%wlan0").
// Client body: connects to ip:port, sends "ping\n" and waits for the answer.
int tcpPing(const std::string& ip, int port, int timeoutMs = 1000);
// Client body: like tcpPing, then waits (up to waitMs) until the listener
// side asks for a second round on the same connection ("again\n") and
// answers it with "ping\n" again before reading the second "pong".
int tcpTwoRounds(const std::string& ip, int port, int waitMs);
// Listener side of the second round on an accepted connection.
bool serveSecondRound(int connFd, int timeoutMs = 3000);
// Client body: sends one datagram on a connected UDP socket and waits for
// an answer: kRefused when a rule drops or rejects it on the way out (or an
// ICMP error comes back), kTimeout
// when nothing comes back, kReplied for any datagram.
int udpProbe(const std::string& ip, int port, int timeoutMs);
// Client body: sends count datagrams to ip:port.
int udpSend(const std::string& ip, int port, int count);

// Replaces a tool of /etc/alternatives (iptables, ip6tables-restore, ...) in
// this mount namespace by a shell script; the first call puts a private copy
// of the directory in place.
void overrideAlternative(const std::string& name, const std::string& script);
// Bind-mounts a shell script over a regular file (such as /usr/bin/ip); in
// the script, @ORIG@ names a saved copy of the original program.
void overrideFile(const std::string& path, const std::string& script);

// True when an iptables-save of the family mentions text.
bool savedContains(bool v6, const std::string& text);

}  // namespace zelk::nftest
