#include "requests.h"


namespace orvtest {

std::string infoCommand(int msgID, const std::string& bodyMembers) {
    return "{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(msgID) + "},\"msgBody\":{" + bodyMembers + "}}}";
}

}  // namespace orvtest
