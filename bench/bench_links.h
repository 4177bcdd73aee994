// 10,000 share links of every scheme, the same for every run (shared by the
// link and subscription benchmarks).
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelk::bench {

// Builds the benchmarks' fixed workload by cycling ten link templates over the numbers 0 to 9,999,
// so every template yields 1,000 links in an interleaved order. The running number appears in each
// link, which keeps all of them distinct, and no randomness enters, so results of separate runs
// can be compared.
inline std::vector<std::string> links() {
  const char* const forms[] = {
      "vless://0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162@s{0}.example:443?type=ws&security=tls&sni=s{0}.example"
      "&path=%2Fws%3Fed%3D2048&host=cdn.example&alpn=h2,http/1.1&fp=chrome#%D0%A3%D0%B7%D0%B5%D0%BB%20{0}",
      "vless://0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162@203.0.113.{1}:443?security=reality&pbk=Zm9vYmFy&sid=ab12"
      "&flow=xtls-rprx-vision&sni=www.example.com&type=tcp#R{0}",
      "vless://0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162@s{0}.example:443?type=xhttp&mode=auto&path=%2Fx#X{0}",
      "trojan://pass{0}@s{0}.example:443?type=grpc&serviceName=svc&sni=t.example#T{0}",
      "vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoidSIsImFpZCI6IjEiLCJuZXQiOiJ3cyIsInBhdGgiOiIvd3M/"
      "ZWQ9MjA0OCIsInRscyI6InRscyJ9#{0}",
      "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.{1}:8388#SS%20{0}",
      "hy2://pw{0}@192.0.2.{1}:443,5000-6000/?sni=h.example&obfs=salamander&obfs-password=o#H{0}",
      "tuic://uid:pw@s{0}.example:443?congestion_control=bbr&alpn=h3#U{0}",
      "socks5://user:pass@s{0}.example:1080#S{0}",
      "wg://cHJpdmF0ZQ%3D%3D@s{0}.example:51820?publickey=UFVC&address=10.0.0.2,fd00::2&reserved=1,2,3#W{0}",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 10000; i++) {
    out.push_back(fmt::format(fmt::runtime(forms[i % 10]), i, i % 250 + 1));
  }
  return out;
}

}  // namespace zelk::bench
