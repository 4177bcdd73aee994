// Field-by-field comparison of link parameters, naming the field that differs.
#pragma once

#include <gtest/gtest.h>

#include "controller/nodes/parse_links.h"

namespace zelk::test {

// Uses EXPECT, not ASSERT, so one call reports all the listed fields that differ instead of
// stopping at the first. ctx should identify the link under test, as it starts each message. The
// list is written by hand: a field added to Params is not compared until it gets a line here.
inline void expectParams(const Params& got, const Params& want, const std::string& ctx) {
// #f turns the field name into text, so a port mismatch reads "<ctx>: field Port". The macro is
// undefined after the list so that it does not leak into files including this header.
#define ZELK_CHECK_FIELD(f) EXPECT_EQ(got.f, want.f) << ctx << ": field " #f
  ZELK_CHECK_FIELD(Proto);
  ZELK_CHECK_FIELD(Name);
  ZELK_CHECK_FIELD(Server);
  ZELK_CHECK_FIELD(Port);
  ZELK_CHECK_FIELD(UUID);
  ZELK_CHECK_FIELD(Password);
  ZELK_CHECK_FIELD(Username);
  ZELK_CHECK_FIELD(Method);
  ZELK_CHECK_FIELD(Flow);
  ZELK_CHECK_FIELD(Encryption);
  ZELK_CHECK_FIELD(AlterID);
  ZELK_CHECK_FIELD(VMessSec);
  ZELK_CHECK_FIELD(Network);
  ZELK_CHECK_FIELD(Host);
  ZELK_CHECK_FIELD(Path);
  ZELK_CHECK_FIELD(ServiceName);
  ZELK_CHECK_FIELD(HeaderType);
  ZELK_CHECK_FIELD(Mode);
  ZELK_CHECK_FIELD(Extra);
  ZELK_CHECK_FIELD(EarlyData);
  ZELK_CHECK_FIELD(EarlyHeader);
  ZELK_CHECK_FIELD(Seed);
  ZELK_CHECK_FIELD(Security);
  ZELK_CHECK_FIELD(SNI);
  ZELK_CHECK_FIELD(ALPN);
  ZELK_CHECK_FIELD(Fingerprint);
  ZELK_CHECK_FIELD(Insecure);
  ZELK_CHECK_FIELD(PublicKey);
  ZELK_CHECK_FIELD(ShortID);
  ZELK_CHECK_FIELD(SpiderX);
  ZELK_CHECK_FIELD(Obfs);
  ZELK_CHECK_FIELD(ObfsPassword);
  ZELK_CHECK_FIELD(HopPorts);
  ZELK_CHECK_FIELD(HopInterval);
  ZELK_CHECK_FIELD(UpMbps);
  ZELK_CHECK_FIELD(DownMbps);
  ZELK_CHECK_FIELD(Congestion);
  ZELK_CHECK_FIELD(UDPRelayMode);
  ZELK_CHECK_FIELD(Plugin);
  ZELK_CHECK_FIELD(PluginOpts);
  ZELK_CHECK_FIELD(PrivateKey);
  ZELK_CHECK_FIELD(PeerPublicKey);
  ZELK_CHECK_FIELD(PreSharedKey);
  ZELK_CHECK_FIELD(LocalAddress);
  ZELK_CHECK_FIELD(Reserved);
  ZELK_CHECK_FIELD(MTU);
  ZELK_CHECK_FIELD(PacketEncoding);
  ZELK_CHECK_FIELD(UDPOverTCP);
#undef ZELK_CHECK_FIELD
}

}  // namespace zelk::test
