// The application object: catches an error that escapes an event handler,
// shows it in the error box, and goes on with the next event.
#pragma once

#include <QApplication>
#include <memory>
#include <string>
#include <string_view>

namespace twinsift {

// The error box: the error's text, caption "Twinsift", the error icon, OK.
class ErrorBox {
 public:
  virtual ~ErrorBox() = default;
  // `text` is shown as it is (bytes, decoded for display).
  virtual void showError(const std::string& text) = 0;
};

// The real box, application-modal.
class QtErrorBox : public ErrorBox {
 public:
  void showError(const std::string& text) override;
};

// An error's text as the error box shows it: a full stop is added when the
// last byte sorts after "." (so "Disk full" gets one, "Done." and "(x)" not).
std::string ErrorBoxText(std::string_view text);

// Shows the error that is being handled (call from a catch block) in `box`.
void ShowCurrentError(ErrorBox& box);

class TApplication : public QApplication {
  Q_OBJECT
 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  ErrorBox& errorBox();

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  std::unique_ptr<QtErrorBox> ownBox_;
  ErrorBox* box_ = nullptr;
};

// Empty when a window can be shown; otherwise what to tell the user (there
// is no display and no platform chosen). Reads the environment only.
std::string MissingDisplayMessage(const char* programPath);

}  // namespace twinsift
