/*
 * Holds the instantiations that the header's extern template declarations refer to.
 */
#include "host/proxy/message_parser.h"

template class MessageParser<true>;
template class MessageParser<false>;
