// TrickleAfter through the test host: the host sends a held response's first bytes while
// it is held (as its timer would, between the chunks); a clean response then goes on from
// there whole, an infected one is cut short (counted and cached as any detection), and a
// host that cannot trickle gets the response held whole as before.
#include "filter/request/trickle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "platform/last_error.h"
#include "tests/filter/request/pipeline_fixture.h"
#include "tests/support/test_content.h"

namespace {

class TrickleTest : public PipelineTest {
 protected:
  TrickleTest() { maxSize_ = 8000000; }
  void Configure() override { SetDword("TrickleAfter", 10); }

  // The response in chunks of 16 KB, with the host's timer firing a piece after every
  // fifth; then the end of the request. *trickled gets what the trickle sent.
  Outcome TrickledRequest(const std::string& response, const std::string& url, size_t* trickled) {
    host_.BeginRequest("GET", url);
    host_.PreprocHeaders();
    Outcome outcome;
    outcome.rawDataStatus = SF_STATUS_REQ_NEXT_NOTIFICATION;
    *trickled = 0;
    const std::vector<std::string> chunks = Split(response, Chunking::Pieces16K);
    for (size_t i = 0; i < chunks.size(); ++i) {
      outcome.rawDataStatus = host_.SendRawData(chunks[i]);
      lastError_ = GetLastError();
      if (outcome.rawDataStatus != SF_STATUS_REQ_NEXT_NOTIFICATION) break;
      if (i % 5 == 4) *trickled += host_.TrickleNow();
    }
    outcome.endStatus = host_.EndOfRequest();
    if (outcome.endStatus == SF_STATUS_REQ_ERROR) lastError_ = GetLastError();
    outcome.delivered = host_.Delivered();
    outcome.written = host_.Written();
    return outcome;
  }

  DWORD lastError_ = 0;
};

// Clean, large and small, with and without a Content-Length: the client gets the response
// whole and once, the first bytes of it early, never more than the head, 1 % of the body
// and 64 KB before the verdict.
TEST_F(TrickleTest, CleanResponseGoesOnWholeFromWhereTheTrickleStopped) {
  host_.SupportTrickle(true);
  struct Case {
    const char* name;
    std::string body;
    bool withLength;
  } cases[] = {
      {"3 MB", LargeZip(3000000, 1), true},
      {"3 MB, no Content-Length", LargeZip(3000000, 2), false},
      {"300 KB", LargeZip(300000, 3), true},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string response = HttpResponse("200 OK", "", c.body, c.withLength);
    const size_t head = response.find("\r\n\r\n") + 4;
    size_t trickled = 0;
    Outcome outcome = TrickledRequest(
        response, "http://origin.test/trickle/" + std::to_string(++request), &trickled);
    EXPECT_EQ(host_.TrickleAfterMs(), 10000u) << c.name;
    EXPECT_EQ(host_.TrickleEveryMs(), kTrickleEveryMs) << c.name;
    EXPECT_EQ(host_.TricklePiece(), kTricklePieceBytes) << c.name;
    EXPECT_GT(trickled, head) << c.name;
    EXPECT_LE(host_.TrickleFed().size(),
              head + std::min<size_t>(c.body.size() / 100, kMostTrickledBodyBytes))
        << c.name;
    EXPECT_TRUE(outcome.delivered == response)
        << c.name << ": " << outcome.delivered.size() << " of " << response.size();
    ExpectNothingLeft(c.name);
  }
}

// After bytes went out, a detection cannot become the access-denied page: the request ends
// with an error, the client holds less than the whole response, and the detection is
// logged with the bytes sent and cached. Before any byte went out, the page comes as ever.
TEST_F(TrickleTest, InfectedResponseIsCutShortOnceBytesWentOut) {
  host_.SupportTrickle(true);
  for (bool withLength : {true, false}) {
    const std::string url = withLength ? "http://origin.test/cut/length" : "http://origin.test/cut";
    const std::string response =
        HttpResponse("200 OK", "", LargeZip(3000000, 4, EicarBytes()), withLength);
    size_t trickled = 0;
    Outcome outcome = TrickledRequest(response, url, &trickled);
    ASSERT_GT(trickled, 0u) << url;
    if (withLength) {
      EXPECT_EQ(outcome.rawDataStatus, SF_STATUS_REQ_ERROR);
    } else {
      EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_ERROR);
    }
    EXPECT_EQ(lastError_, ERROR_VIRUS_INFECTED) << url;
    EXPECT_EQ(outcome.delivered, response.substr(0, trickled)) << url;
    EXPECT_EQ(outcome.written, "") << url;
    EXPECT_TRUE(output_.Contains(std::to_string(trickled) +
                                 " bytes of the response had reached the client, its connection "
                                 "is cut (Torvane.Test.EICAR"))
        << url;
    ExpectNothingLeft(url);
    CachedVirus cached;
    bool found = false;
    for (int waited = 0; waited < 100 && !(found = LookupVirusCache(url, &cached)); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(found) << url;
  }

  const std::string url = "http://origin.test/cut/early";
  host_.BeginRequest("GET", url);
  host_.PreprocHeaders();
  EXPECT_EQ(
      host_.SendResponse(HttpResponse("200 OK", "", LargeZip(300000, 5, EicarBytes())), 16384),
      SF_STATUS_REQ_FINISHED);
  host_.EndOfRequest();
  Outcome early;
  early.delivered = host_.Delivered();
  early.written = host_.Written();
  ExpectAccessDenied(early, url, "nothing trickled yet");
  ExpectNothingLeft("nothing trickled yet");
}

// A client's range cannot be answered once the head of the whole went out: it gets the
// whole 200.
TEST_F(TrickleTest, TrickledResponseIsNotCutToTheClientsRange) {
  host_.SupportTrickle(true);
  host_.SetRequestField("Range", "bytes=100-199");
  const std::string response = HttpResponse("200 OK", "", LargeZip(3000000, 6));
  size_t trickled = 0;
  Outcome outcome = TrickledRequest(response, "http://origin.test/trickle/range", &trickled);
  EXPECT_GT(trickled, 0u);
  EXPECT_TRUE(outcome.delivered == response) << outcome.delivered.substr(0, 100);
  ExpectNothingLeft("range");
}

// A host that does not know the request: held whole, delivered whole or refused.
TEST_F(TrickleTest, HostThatCannotTrickleGetsTheResponseHeldWhole) {
  const std::string response = HttpResponse("200 OK", "", LargeZip(3000000, 7));
  size_t trickled = 0;
  Outcome outcome = TrickledRequest(response, "http://origin.test/trickle/none", &trickled);
  EXPECT_EQ(trickled, 0u);
  EXPECT_TRUE(outcome.delivered == response);
  EXPECT_TRUE(output_.Contains("OnSendRawData: the host cannot trickle held responses"));
  const std::string url = "http://origin.test/trickle/none-infected";
  outcome = TrickledRequest(HttpResponse("200 OK", "", LargeZip(3000000, 8, EicarBytes())), url,
                            &trickled);
  ExpectAccessDenied(outcome, url, "infected");
  ExpectNothingLeft("no trickle");
}

class NoTrickleTest : public TrickleTest {
 protected:
  void Configure() override {}
};

// TrickleAfter 0 (the default): the host is never asked.
TEST_F(NoTrickleTest, TrickleAfterZeroHoldsAsBefore) {
  host_.SupportTrickle(true);
  const std::string response = HttpResponse("200 OK", "", LargeZip(3000000, 9));
  size_t trickled = 0;
  Outcome outcome = TrickledRequest(response, "http://origin.test/trickle/off", &trickled);
  EXPECT_EQ(host_.TrickleAfterMs(), 0u);
  EXPECT_EQ(trickled, 0u);
  EXPECT_TRUE(outcome.delivered == response);
}

}  // namespace
