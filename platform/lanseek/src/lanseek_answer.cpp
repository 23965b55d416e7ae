#include "lanseek_answer.h"

#include <cstring>

#include "lanseek_search.h"

namespace lanseek {

bool ParseAnswer(const std::string& datagram, int* kind, std::string* mac, std::string* document) {
    const size_t prefix = std::strlen(LANSEEK_RESULT_PREFIX);
    if (datagram.compare(0, prefix, LANSEEK_RESULT_PREFIX) != 0) return false;
    size_t eol = datagram.find('\n', prefix);
    if (eol == std::string::npos) return false;
    std::string head = datagram.substr(prefix, eol - prefix);
    size_t space = head.find(' ');
    if (space != 1 || (head[0] != '1' && head[0] != '2')) return false;
    *kind = head[0] - '0';
    *mac = head.substr(space + 1);
    if (mac->empty() || mac->size() > 32 || mac->find(' ') != std::string::npos) return false;
    *document = datagram.substr(eol + 1);
    return true;
}

}  // namespace lanseek
