// Opening only a regular file: whatever else someone put at the path (a link, a FIFO
// with or without its other end open, a folder, a device) is refused at once, without
// waiting in open() and without a byte read from it or written into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/open_nofollow.h"
#include "tests/support/test_files.h"

namespace {

using OtherEnd = FifoAtPath::OtherEnd;

class OpenRegularTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.File(name); }
  TempDir dir_;
};

TEST_F(OpenRegularTest, OnlyARegularFileOpens) {
  WriteWholeFile(Path("file"), "content\n");
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  // One path to open and the outcome expected. The fifo field matters only for the rows whose path
  // is "fifo".
  struct Case {
    const char* name;
    std::string path;
    int flags;
    OtherEnd fifo;  // a FIFO is made at the path with this other end
    int error;      // 0: it opens
  };
  // The errors tell where the refusal happens. ELOOP and ENXIO are what open() itself gives for a
  // link it may not follow and for a FIFO opened to write, without waiting, when nobody reads.
  // EINVAL marks something that could be opened but is no regular file.
  const Case cases[] = {
      {"regular file to read", Path("file"), O_RDONLY, OtherEnd::kNone, 0},
      {"regular file to append", Path("file"), O_WRONLY | O_APPEND, OtherEnd::kNone, 0},
      {"new file", Path("new"), O_WRONLY | O_APPEND | O_CREAT, OtherEnd::kNone, 0},
      {"missing file", Path("missing"), O_RDONLY, OtherEnd::kNone, ENOENT},
      {"link to a regular file", Path("link"), O_RDONLY, OtherEnd::kNone, ELOOP},
      {"link, to append", Path("link"), O_WRONLY | O_APPEND | O_CREAT, OtherEnd::kNone, ELOOP},
      {"folder", Path("folder"), O_RDONLY, OtherEnd::kNone, EINVAL},
      {"device", "/dev/null", O_WRONLY | O_APPEND, OtherEnd::kNone, EINVAL},
      {"FIFO to read, no writer", Path("fifo"), O_RDONLY, OtherEnd::kNone, EINVAL},
      {"FIFO to read, with a writer", Path("fifo"), O_RDONLY, OtherEnd::kWriter, EINVAL},
      {"FIFO to append, no reader", Path("fifo"), O_WRONLY | O_APPEND | O_CREAT, OtherEnd::kNone,
       ENXIO},
      {"FIFO to append, with a reader", Path("fifo"), O_WRONLY | O_APPEND | O_CREAT,
       OtherEnd::kReader, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each FIFO row and gone at the end of it, as these rows share one path but
    // differ in the other end.
    std::unique_ptr<FifoAtPath> fifo;
    if (c.path == Path("fifo")) {
      fifo = std::make_unique<FifoAtPath>(c.path, c.fifo, "bytes from the writer");
      ASSERT_TRUE(fifo->Made());
    }
    platform::UniqueFd fd;
    int error = 0;
    ExpectFinishes(c.name, [&] {
      fd = OpenRegularNoFollow(c.path.c_str(), c.flags, 0600);
      // Saved right after the call, on the same thread, since errno is per thread and later calls
      // may change it.
      error = errno;
    });
    EXPECT_EQ(fd.valid(), c.error == 0);
    if (c.error == 0) {
      const int flags = fcntl(fd.get(), F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0);  // reads and writes block as usual
      // The access mode must be the one asked for, and the descriptor must not leak into a program
      // started by exec.
      EXPECT_EQ(flags & O_ACCMODE, c.flags & O_ACCMODE);
      EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      EXPECT_EQ(error, c.error) << std::strerror(error);
    }
    if (fifo) {
      // The refused open must neither replace the FIFO nor send a byte to its reader.
      EXPECT_TRUE(fifo->StillAFifo());
      EXPECT_EQ(fifo->Received(), "");
    }
  }
  // Two rows open this file to append and others reach for it through the link, yet its content is
  // unchanged.
  EXPECT_EQ(ReadWholeFile(Path("file")), "content\n");
}

TEST_F(OpenRegularTest, NewFileGetsTheModeAsked) {
  // A fixed umask makes the result independent of the caller's: 022 takes no bit from 0640, while
  // 077 would leave 0600. It is process-wide, so it is restored before an ASSERT can leave the
  // test.
  const mode_t saved = umask(022);
  platform::UniqueFd fd =
      OpenRegularNoFollow(Path("log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
  umask(saved);
  ASSERT_TRUE(fd.valid());
  struct stat status {};
  ASSERT_EQ(stat(Path("log").c_str(), &status), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(OpenRegularTest, StreamsReadAndAppendOnlyRegularFiles) {
  WriteWholeFile(Path("file"), "first\n");
  FILE* append = FopenRegularNoFollow(Path("file").c_str(), "a");
  ASSERT_NE(append, nullptr);
  std::fputs("second\n", append);
  // Closing flushes the buffered line, which the read of the whole file below relies on.
  std::fclose(append);
  FILE* read = FopenRegularNoFollow(Path("file").c_str(), "r");
  ASSERT_NE(read, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, read), nullptr);
  EXPECT_STREQ(line, "first\n");
  std::fclose(read);
  EXPECT_EQ(ReadWholeFile(Path("file")), "first\nsecond\n");

  // A mode that is not supported gives a null stream, even for a regular file.
  EXPECT_EQ(FopenRegularNoFollow(Path("file").c_str(), "x"), nullptr);
  // With a reader present, opening to write would succeed at once, so the refusal for "a" and "w"
  // must come from the check of the file type.
  FifoAtPath fifo(Path("fifo"), OtherEnd::kReader);
  ASSERT_TRUE(fifo.Made());
  for (const char* mode : {"r", "a", "w"}) {
    ExpectFinishes(mode,
                   [&] { EXPECT_EQ(FopenRegularNoFollow(Path("fifo").c_str(), mode), nullptr); });
  }
  EXPECT_EQ(fifo.Received(), "");
}

}  // namespace
