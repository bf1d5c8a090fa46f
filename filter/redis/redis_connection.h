// One connection to a Redis server: commands formatted and replies parsed by hiredis,
// carried by a socket whose every wait ends at a deadline.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/core/deadline_socket.h"

struct RedisReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;
// A command as its arguments ("HGET", key, field).
using RedisCommand = std::vector<std::string>;

class RedisConnection {
 public:
  RedisConnection();
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects to the first endpoint that accepts; false with *error.
  bool Open(const std::vector<Endpoint>& endpoints, SocketDeadline deadline, std::string* error);
  // Sends the commands in one write and reads a reply for each; false with *error when
  // the connection failed, the server's reply could not be parsed or the deadline
  // passed: the connection is then unusable (a reply may still be on its way).
  bool Exchange(const std::vector<RedisCommand>& commands, std::vector<RedisReply>* replies,
                SocketDeadline deadline, std::string* error);
  // Whether the last failure was the deadline passing.
  bool TimedOut() const { return bTimedOut_; }

 private:
  DeadlineSocket socket_;
  redisReader* reader_ = nullptr;
  bool bTimedOut_ = false;
};
