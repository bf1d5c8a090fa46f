// The scan with ClamdAddress against real clamd processes: the descriptor passed over the
// local socket, the file streamed over TCP, failover to the next server, clamd's
// StreamMaxLength, and a clamd that stops answering or dies while a scan waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "filter/clamd/clamd_answer.h"
#include "filter/clamd/clamd_pool.h"
#include "filter/core/settings.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/virus_scan.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/limit_cases.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

TEST(ClamdAnswerTest, OnlyWhatClamdSaysIsAnAnswer) {
  using Kind = ClamdAnswer::Kind;
  struct Case {
    const char* reply;
    ClamdSubject subject;
    Kind kind;
    const char* text;
  } cases[] = {
      {"stream: OK", ClamdSubject::Stream, Kind::Clean, ""},
      {"fd[12]: OK", ClamdSubject::Descriptor, Kind::Clean, ""},
      {"stream: Eicar-Test FOUND", ClamdSubject::Stream, Kind::Found, "Eicar-Test"},
      {"fd[7]: Win.Test.EICAR_HDB-1 FOUND", ClamdSubject::Descriptor, Kind::Found,
       "Win.Test.EICAR_HDB-1"},
      // A name is one word of printable bytes: the rest is escaped.
      {"stream: Odd Name\r\n<b>% FOUND", ClamdSubject::Stream, Kind::Found,
       "Odd%20Name%0D%0A<b>%25"},
      {"INSTREAM size limit exceeded. ERROR", ClamdSubject::Stream, Kind::Error,
       "INSTREAM size limit exceeded."},
      {"stream: Can't allocate memory ERROR", ClamdSubject::Stream, Kind::Error,
       "Can't allocate memory"},
      {"fd[3]: lstat() failed ERROR", ClamdSubject::Descriptor, Kind::Error, "lstat() failed"},
      {"", ClamdSubject::Stream, Kind::Malformed, ""},
      {" ERROR", ClamdSubject::Stream, Kind::Malformed, ""},
      {"stream: ok", ClamdSubject::Stream, Kind::Malformed, ""},
      {"stream: OK ", ClamdSubject::Stream, Kind::Malformed, ""},
      {"stream:  FOUND", ClamdSubject::Stream, Kind::Malformed, ""},
      {"stream: FOUND", ClamdSubject::Stream, Kind::Malformed, ""},
      {"fd[12]: OK", ClamdSubject::Stream, Kind::Malformed, ""},
      {"stream: OK", ClamdSubject::Descriptor, Kind::Malformed, ""},
      {"fd[]: OK", ClamdSubject::Descriptor, Kind::Malformed, ""},
      {"fd[1x]: OK", ClamdSubject::Descriptor, Kind::Malformed, ""},
      {"PONG", ClamdSubject::Stream, Kind::Malformed, ""},
      {"/tmp/file: X FOUND", ClamdSubject::Stream, Kind::Malformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const ClamdAnswer answer = ParseClamdAnswer(c.reply, c.subject);
    EXPECT_EQ(answer.eKind, c.kind);
    if (c.kind != Kind::Malformed) {
      EXPECT_EQ(answer.szText, c.text);
    }
  }
}

class ClamdScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseClamAVLibrary = false;
    folder_ = dir_.Path();
  }
  void TearDown() override { StopClamdPool(); }

  // The settings in force with ClamdAddress, the pool rebuilt from them.
  static void UseClamd(const std::string& address, uint32_t maxScanTime = 60) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    settings->ClamdAddress = address;
    settings->MaxScanTime = maxScanTime;
    settings->Debug = false;  // scan results and failures are logged anyway
    PublishSettings(settings);
    StartClamdPool();
  }

  // A record whose scan file holds content.
  RawData& Record(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    WriteWholeFile(path, content);
    record_ = RawData{};
    snprintf(record_.szFilename, sizeof record_.szFilename, "%s", path.c_str());
    record_.szURL = "http://origin.test/" + name;
    return record_;
  }

  TempDir dir_;
  std::string folder_;
  DebugOutputCapture output_;
  RawData record_;
};

// One clamd, on its local socket and on TCP, with a StreamMaxLength of 1 MB: the verdicts,
// the failover from a dead first server, and the limits, as rows of one table.
TEST_F(ClamdScanTest, VerdictsFailoverAndLimitsOverBothSockets) {
  const uint16_t port = FreeLoopbackPort();
  mkdir(dir_.File("clamd").c_str(), 0700);
  TestClamd clamd(dir_.File("clamd/"), {port, "1M"});
  ASSERT_TRUE(clamd.Ready()) << clamd.Error();
  const std::string local = "unix:" + clamd.SocketPath();
  const std::string tcp = "127.0.0.1:" + std::to_string(port);
  const std::string deadLocal = "unix:" + dir_.File("no-clamd.sock");
  const std::string deadTcp = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string eicarZip = DeflatedZip("eicar.com", EicarBytes());

  struct Case {
    const char* name;
    std::string address;
    std::string content;
    ScanVerdict verdict;
    const char* failure;
  } cases[] = {
      {"clean, local", local, CleanZipOfSize(5000, 1), ScanVerdict::Clean, ""},
      {"infected, local", local, eicarZip, ScanVerdict::Infected, ""},
      {"clean, TCP", tcp, CleanZipOfSize(5000, 2), ScanVerdict::Clean, ""},
      {"infected, TCP", tcp, MzFile(EicarBytes()), ScanVerdict::Infected, ""},
      {"dead first, local", deadLocal + "," + local, eicarZip, ScanVerdict::Infected, ""},
      {"dead first, TCP", deadTcp + " , " + tcp, CleanZipOfSize(5000, 3), ScanVerdict::Clean, ""},
      // A passed descriptor is no stream: StreamMaxLength does not apply.
      {"over StreamMaxLength, local", local, CleanZipOfSize(2000000, 4), ScanVerdict::Clean, ""},
      {"over StreamMaxLength, TCP", tcp, CleanZipOfSize(2000000, 5), ScanVerdict::Failed,
       "ClamdStreamLimit"},
      {"none answers", deadLocal + "," + deadTcp, eicarZip, ScanVerdict::Failed,
       "ClamdUnreachable"},
      {"no address", "nowhere", eicarZip, ScanVerdict::Failed, "ClamdUnreachable"},
  };
  // A scan the daemon stopped at a limit is a failed scan over either socket.
  for (const LimitCase& limit : LimitCases()) {
    if (limit.verdict != ScanVerdict::Failed) continue;
    for (const std::string& address : {local, tcp}) {
      SCOPED_TRACE(std::string(limit.name) + " " + address);
      UseClamd(address);
      RawData& record = Record("limit.tmp", limit.content);
      EXPECT_FALSE(DoVirusScan(&record));
      EXPECT_EQ(record.szScanFailure, "LimitsExceeded");
    }
    break;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseClamd(c.address);
    RawData& record = Record("vir.tmp", c.content);
    EXPECT_EQ(DoVirusScan(&record), c.verdict != ScanVerdict::Failed);
    EXPECT_EQ(record.eVerdict, c.verdict);
    EXPECT_EQ(record.bVirusFound, c.verdict == ScanVerdict::Infected);
    EXPECT_EQ(record.szScanFailure, c.failure);
    if (c.verdict == ScanVerdict::Infected) {
      EXPECT_EQ(std::string(record.szVirusName).rfind("Torvane.Test.EICAR", 0), 0u)
          << record.szVirusName;
    }
  }
  EXPECT_TRUE(output_.Contains("DoVirusScan: No virus detected. Scan takes: "));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: clamd at " + tcp +
                               ": clamd answered: INSTREAM size limit exceeded. "
                               "(ClamdStreamLimit)"));
  EXPECT_TRUE(output_.Contains("ClamdPool: clamd at " + deadLocal + " unreachable since"));
  EXPECT_TRUE(output_.Contains("; scans go to the next server of ClamdAddress"));
  EXPECT_TRUE(
      output_.Contains("ClamdPool: ClamdAddress \"nowhere\": neither host:port nor a "
                       "socket path, no scan can be made"));
  // The figures count what each server did.
  UseClamd(deadLocal + "," + local);
  for (int i = 0; i < 2; ++i) DoVirusScan(&Record("vir.tmp", CleanZipOfSize(5000, 10 + i)));
  const std::vector<ClamdServerFigures> figures = ReadClamdFigures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_FALSE(figures[0].bUp);
  EXPECT_GE(figures[0].qwFailovers, 1u);
  EXPECT_TRUE(figures[1].bUp);
  EXPECT_EQ(figures[1].qwScans, 2u);
}

// A clamd that stops answering holds a scan no longer than MaxScanTime; one that dies
// while scans wait for it fails them at once. Each is a failed scan, never a clean one.
TEST_F(ClamdScanTest, AClamdThatHangsOrDiesMidScanIsAFailedScan) {
  const uint16_t port = FreeLoopbackPort();
  mkdir(dir_.File("clamd").c_str(), 0700);
  TestClamd clamd(dir_.File("clamd/"), {port, ""});
  ASSERT_TRUE(clamd.Ready()) << clamd.Error();
  const pid_t pid = clamd.Pid();
  ASSERT_GT(pid, 0);
  const std::string local = "unix:" + clamd.SocketPath();
  const std::string tcp = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);

  UseClamd(local, 1);
  RawData& record = Record("vir.tmp", MzFile(EicarBytes()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DoVirusScan(&record));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "ClamdTimeout");

  // Two scans wait for the stopped clamd, one on each socket, when it is killed.
  const std::string eicar = MzFile(EicarBytes());
  auto scan = [&](const std::string& name) {
    return std::async(std::launch::async, [this, name, eicar] {
      const std::string path = dir_.File(name);
      WriteWholeFile(path, eicar);
      RawData one;
      snprintf(one.szFilename, sizeof one.szFilename, "%s", path.c_str());
      one.szURL = "http://origin.test/" + name;
      DoVirusScan(&one);
      return one.eVerdict == ScanVerdict::Failed ? one.szScanFailure : std::string("verdict");
    });
  };
  UseClamd(local, 60);
  auto overLocal = scan("a.tmp");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  UseClamd(tcp, 60);
  auto overTcp = scan("b.tmp");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(overLocal.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(overTcp.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  EXPECT_EQ(overLocal.get(), "ClamdDied");
  EXPECT_EQ(overTcp.get(), "ClamdDied");
}

}  // namespace
