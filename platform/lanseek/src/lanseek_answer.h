// The answer datagram of the search stand-in, split into its parts. Internal
// to the library; its own file so the fuzz target can reach it.
#ifndef LANSEEK_ANSWER_H
#define LANSEEK_ANSWER_H

#include <string>

namespace lanseek {

// "LANSEEK-RESULT <kind> <mac>\n<document>": kind 1 or 2, a MAC of 1 to 32
// characters without blanks. False for anything that is not a well-formed answer.
bool ParseAnswer(const std::string& datagram, int* kind, std::string* mac, std::string* document);

}  // namespace lanseek

#endif
