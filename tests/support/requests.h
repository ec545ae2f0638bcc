// Requests and answers as the service's peers write them.
#pragma once

#include <string>

namespace orvtest {

// An info-port command: {"data":{"msgHead":{"msgID":id},"msgBody":{bodyMembers}}}.
std::string infoCommand(int msgID, const std::string& bodyMembers);

}  // namespace orvtest
