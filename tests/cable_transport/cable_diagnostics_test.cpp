// The cable diagnostics record: its JSON form, the counts of authenticated sessions per
// platform and the last-error rules.
#include "cable_transport/cable_diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/common.h"

namespace {

using cable_transport::ActiveCableSession;
using cable_transport::CableDiagnostics;
using cable_transport::diagnostics;

class CableDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { cable_transport::reset_diagnostics_for_tests(); }
  void TearDown() override { cable_transport::reset_diagnostics_for_tests(); }
  fixtures::LogCapture logs;
};

TEST_F(CableDiagnosticsTest, InitialRecordInItsKeyOrder) {
  EXPECT_EQ(cable_transport::to_json(diagnostics()).dump(),
            R"({"iosBackendAvailable":false,"iosDevices":0,"iosActiveConnections":0,"iosLastError":null,)"
            R"("androidActiveConnections":0,"androidLastError":null})");
}

TEST_F(CableDiagnosticsTest, ErrorTextsAreReplacedNotAppended) {
  cable_transport::record_ios_error("first");
  cable_transport::record_ios_error("second");
  cable_transport::record_android_error("USB device enumeration unavailable");
  auto d = diagnostics();
  EXPECT_EQ(d.ios_last_error, "second");
  EXPECT_EQ(d.android_last_error, "USB device enumeration unavailable");
  EXPECT_EQ(cable_transport::to_json(d)["iosLastError"], "second");
}

TEST_F(CableDiagnosticsTest, AuthenticatedSessionClearsItsPlatformsErrorOnly) {
  cable_transport::record_android_error("Android cable session stopped");
  cable_transport::record_ios_error("unexpected end of file");
  {
    auto session = ActiveCableSession::begin("android");
    auto d = diagnostics();
    EXPECT_EQ(d.android_active_connections, 1u);
    EXPECT_EQ(d.android_last_error, std::nullopt);
    EXPECT_EQ(d.ios_last_error, "unexpected end of file");
  }
  EXPECT_EQ(diagnostics().android_active_connections, 0u);
  EXPECT_TRUE(logs.contains("[orbalune-usb] android authenticated cable session active"));
  EXPECT_TRUE(logs.contains("[orbalune-usb] android authenticated cable session closed"));
}

TEST_F(CableDiagnosticsTest, CountsNeverGoBelowZero) {
  std::optional<ActiveCableSession> a(ActiveCableSession::begin("ios"));
  std::optional<ActiveCableSession> b(ActiveCableSession::begin("ios"));
  EXPECT_EQ(diagnostics().ios_active_connections, 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(diagnostics().ios_active_connections, 0u);
  {
    // A session that was counted before a reset ends afterwards: the count stays at 0.
    auto late = ActiveCableSession::begin("ios");
    cable_transport::reset_diagnostics_for_tests();
  }
  EXPECT_EQ(diagnostics().ios_active_connections, 0u);
}

TEST_F(CableDiagnosticsTest, OtherPlatformLabelsCountNothing) {
  {
    auto s = ActiveCableSession::begin("windows");
    EXPECT_EQ(diagnostics(), CableDiagnostics{});
  }
  EXPECT_EQ(diagnostics(), CableDiagnostics{});
  EXPECT_TRUE(logs.contains("[orbalune-usb] windows authenticated cable session closed"));
}

TEST_F(CableDiagnosticsTest, MovedSessionCountsOnce) {
  {
    auto a = ActiveCableSession::begin("android");
    ActiveCableSession b(std::move(a));
    EXPECT_EQ(diagnostics().android_active_connections, 1u);
  }
  EXPECT_EQ(diagnostics().android_active_connections, 0u);
  int closed = 0;
  for (auto& l : logs.lines()) closed += l.find("session closed") != std::string::npos;
  EXPECT_EQ(closed, 1);
}

}  // namespace
