// A command line as a program's main receives it, made from words, for the
// functions that read (argc, argv).
#pragma once

#include <string>
#include <vector>

namespace test_support {

class CommandWords {
  public:
    // words[0] is the program's name.
    explicit CommandWords(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    CommandWords(const CommandWords&) = delete;
    CommandWords& operator=(const CommandWords&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

}  // namespace test_support
