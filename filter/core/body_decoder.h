// Decoding a response body's content coding piece by piece, as the body arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BodyDecoder {
 public:
  enum class Status {
    More,   // every input byte taken; more input makes more output
    Full,   // room bytes were put out; more may follow from the input not yet taken
    End,    // the coded data ended (input behind it was not taken)
    Error,  // the input is not data of this coding
    Bound,  // an inner coding of a stack put out more than the bound; nothing more comes
  };
  virtual ~BodyDecoder() = default;
  // Decodes from the length bytes at in, appending at most room bytes to *out; *taken
  // says how many input bytes were used.
  virtual Status Decode(const uint8_t* in, size_t length, size_t* taken, std::string* out,
                        size_t room) = 0;
  // Whether the input taken so far is whole data of the coding: its end was reached,
  // and everything decoded has been put out. False for data cut short.
  virtual bool Complete() const = 0;
};
