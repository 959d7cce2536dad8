// Keeps one suite open for its whole life and answers one line per command:
//   set KEY VALUE    stores VALUE (the rest of the line) as a string   -> ok
//   get KEY          the string stored under KEY, or (absent)
//   remove KEY                                                         -> ok
//   fill PREFIX N    stores integer i under PREFIX<i> for i < N        -> ok
//   count PREFIX N   how many PREFIX<i> for i < N hold integer i
#include <tavelo/Platform/Settings.hpp>

#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto suite = tavelo::SettingsSuite::open(argv[1]);
  if (suite == nullptr) {
    std::cout << "unavailable" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, key;
    in >> command >> key;
    if (command == "set") {
      std::string value;
      in.get();
      std::getline(in, value);
      suite->set(key, value);
      std::cout << "ok" << std::endl;
    } else if (command == "get") {
      std::cout << suite->string(key).value_or("(absent)") << std::endl;
    } else if (command == "remove") {
      suite->remove(key);
      std::cout << "ok" << std::endl;
    } else if (command == "fill" || command == "count") {
      int n = 0;
      in >> n;
      int matching = 0;
      for (int i = 0; i < n; ++i) {
        const std::string name = key + std::to_string(i);
        if (command == "fill") {
          suite->set(name, i);
        } else if (suite->integer(name) == i) {
          ++matching;
        }
      }
      std::cout << (command == "fill" ? std::string("ok") : std::to_string(matching)) << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
