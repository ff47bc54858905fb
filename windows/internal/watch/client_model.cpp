#include <utility>

#include "windows/internal/watch/watch.h"

namespace zelt::watch {

namespace {

class clientModel final : public Model {
 public:
  explicit clientModel(std::shared_ptr<ai::Client> c) : c_(std::move(c)) {}

  base::Result<ai::Result> AnswerQuestion(std::string_view prompt) override { return c_->AnswerQuestion(prompt); }
  base::Result<std::vector<question::Question>> ExtractAndAnswer(std::string_view image_path) override {
    return c_->ExtractAndAnswer(image_path);
  }
  base::Result<std::vector<question::Question>> ExtractQuestions(std::string_view image_path,
                                                                 const std::vector<std::string>& known) override {
    return c_->ExtractQuestions(image_path, known);
  }
  ai::Usage Usage() override { return c_->Usage(); }

 private:
  const std::shared_ptr<ai::Client> c_;
};

}  // namespace

std::shared_ptr<Model> ClientModel(std::shared_ptr<ai::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<clientModel>(std::move(client));
}

}  // namespace zelt::watch
