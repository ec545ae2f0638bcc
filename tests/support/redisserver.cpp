/*
 * Speaks the Redis wire protocol for the tests and runs a real redis-server. redisCommand encodes
 * arguments as an array of bulk strings, and readRedisReply reads one reply whole, recursing into
 * arrays. The RedisServer constructor starts the program on a reserved free port and waits until
 * it accepts connections. query opens a fresh connection per call, sends AUTH (when there is a
 * password), SELECT and the command in one write, checks the first replies and returns the last.
 */
#include "redisserver.h"

#include <cstdlib>

namespace orvtest {

// Example: {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths are byte counts, so an
// argument may hold CR or LF.
std::string redisCommand(const std::vector<std::string>& args) {
    std::string command = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& arg : args) command += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return command;
}

// Reads one byte at a time so nothing past the CRLF is consumed and the next reply stays on the
// socket. Returns empty on time-out or close, even after partial bytes.
static std::string readLine(TcpClient& client, Millis timeout) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        std::string byte = client.recvExact(1, timeout);
        if (byte.empty()) return "";
        line += byte;
    }
    return line;
}

std::string readRedisReply(TcpClient& client, Millis timeout) {
    std::string head = readLine(client, timeout);
    if (head.empty()) return "";
    // The number after the type byte: a bulk string's length or an array's element count. Other
    // types ignore it.
    long count = std::atol(head.c_str() + 1);
    // A bulk body plus its CRLF. A null bulk "$-1" has no body and is returned below as its one
    // line.
    if (head[0] == '$' && count >= 0) {
        std::string body = client.recvExact(static_cast<size_t>(count) + 2, timeout);
        return body.size() == static_cast<size_t>(count) + 2 ? head + body : "";
    }
    if (head[0] != '*') return head;
    std::string reply = head;
    // Elements are read recursively, so nested arrays work. A count of 0 or -1 returns just the
    // head.
    for (long i = 0; i < count; ++i) {
        std::string element = readRedisReply(client, timeout);
        if (element.empty()) return "";
        reply += element;
    }
    return reply;
}

RedisServer::RedisServer(const std::string& password, const std::string& dir) : _password(password) {
    std::string program = findProgram("redis-server");
    if (program.empty()) return;
    // freePort keeps this port reserved by the test process, so nothing else takes it before the
    // server listens.
    _port = freePort();
    std::vector<std::string> args = {program,  "--port", std::to_string(_port), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--dir", dir};
    if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
    _process = std::make_unique<Process>(args, dir);
    _running = waitForPort(_port);
}

std::string RedisServer::query(const std::vector<std::string>& args, int db) {
    TcpClient client;
    if (!client.connect(_port)) return "";
    std::string auth = _password.empty() ? "" : redisCommand({"AUTH", _password});
    client.send(auth + redisCommand({"SELECT", std::to_string(db)}) + redisCommand(args));
    // Replies arrive in send order: AUTH's, then SELECT's, then the command's. Any other text,
    // such as an error line, makes the result empty, just as a time-out does.
    if (!auth.empty() && readRedisReply(client) != "+OK\r\n") return "";
    if (readRedisReply(client) != "+OK\r\n") return "";
    return readRedisReply(client);
}

}  // namespace orvtest
