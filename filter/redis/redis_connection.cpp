/*
 * Sends a batch of Redis commands as one request and collects the replies under one deadline.
 * hiredis only formats the request and parses the answer, while the socket carries the bytes and
 * does the waiting. Open has to succeed before Exchange can send. When sending, receiving or
 * parsing fails, Exchange closes the socket, because a late reply would otherwise be taken for the
 * answer to a later command.
 */
#include "filter/redis/redis_connection.h"

#include <new>

namespace {

// The most reply bytes one exchange takes: a reply beyond it is not one of ours.
constexpr size_t kMaxReplyBytes = 1 << 20;

// The commands in Redis's protocol, one after the other.
bool Format(const std::vector<RedisCommand>& commands, std::string* out) {
  for (const RedisCommand& command : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& argument : command) {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    char* formatted = nullptr;
    // The lengths go along with the pointers, so an argument may hold spaces, line ends or zero
    // bytes.
    const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                              argv.data(), lengths.data());
    if (length < 0 || formatted == nullptr) return false;
    out->append(formatted, static_cast<size_t>(length));
    redisFreeCommand(formatted);
  }
  return true;
}

}  // namespace

RedisConnection::RedisConnection() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

RedisConnection::~RedisConnection() { redisReaderFree(reader_); }

bool RedisConnection::Open(const std::vector<Endpoint>& endpoints, SocketDeadline deadline,
                           std::string* error) {
  bTimedOut_ = false;
  for (const Endpoint& endpoint : endpoints) {
    const SocketResult result = socket_.Connect(endpoint, deadline, error);
    if (result == SocketResult::Done) return true;
    *error = SocketResultText(result, *error);
    // The endpoints share one deadline, so once it has passed there is no time left for the next
    // one; after other failures the loop goes on.
    if (result == SocketResult::TimedOut) {
      bTimedOut_ = true;
      return false;
    }
  }
  return false;
}

bool RedisConnection::Exchange(const std::vector<RedisCommand>& commands,
                               std::vector<RedisReply>* replies, SocketDeadline deadline,
                               std::string* error) {
  replies->clear();
  bTimedOut_ = false;
  std::string request;
  if (!socket_.Valid() || !Format(commands, &request)) {
    *error = "not connected";
    return false;
  }
  SocketResult result = socket_.Send(request, deadline, error);
  size_t taken = 0;
  char buffer[16384];
  while (result == SocketResult::Done && replies->size() < commands.size()) {
    void* parsed = nullptr;
    // The reader is asked before the socket: one receive can bring several replies, and a null
    // result means that the next reply is still incomplete.
    if (redisReaderGetReply(reader_, &parsed) != REDIS_OK) {
      *error = std::string("unreadable reply: ") + reader_->errstr;
      socket_.Close();
      return false;
    }
    if (parsed != nullptr) {
      replies->emplace_back(static_cast<redisReply*>(parsed));
      continue;
    }
    size_t received = 0;
    result = socket_.Receive(buffer, sizeof buffer, &received, deadline, error);
    if (result != SocketResult::Done) break;
    taken += received;
    // Counts over the whole exchange: 64 full buffers of 16384 bytes make exactly 1048576 and
    // pass, one byte more ends it.
    if (taken > kMaxReplyBytes) {
      *error = "reply too long";
      socket_.Close();
      return false;
    }
    redisReaderFeed(reader_, buffer, received);
  }
  if (result == SocketResult::Done) return true;
  bTimedOut_ = result == SocketResult::TimedOut;
  *error = SocketResultText(result, *error);
  socket_.Close();
  return false;
}
