// The window's login to a proxy that answers 407: a dialog that asks for the
// user name and the password, with a box to keep them in the keyring. It is
// the last source of a Basic login and is asked only in the window, never in
// an unattended run. The login is kept only once the proxy has taken it.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "app/keyring.h"
#include "net/proxylogin.h"

class QCheckBox;
class QLineEdit;

namespace adjust {

inline constexpr const char* kLoginDialogTitle = "プロキシへのログイン";
inline constexpr const char* kKeepInKeyringText = "キーリングに保存する";

class LoginDialog final : public QDialog {
    Q_OBJECT

public:
    LoginDialog(const std::string& proxy, const std::string& user, QWidget* parent);

    std::string User() const;
    // The password typed; the field is emptied as it is taken.
    SecretText TakePassword();
    bool Keep() const;

private:
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* keep_;
};

class DialogCredential final : public CredentialSource {
public:
    // `keyring` keeps a login when the box was ticked (nothing: no box).
    DialogCredential(QWidget* parent, SecretServiceKeyring* keyring)
        : parent_(parent), keyring_(keyring) {}

    std::string Place() const override { return "ログインの画面"; }
    std::optional<BasicLogin> Find(const std::string& proxy, const std::string& user,
                                   std::string& problem) override;
    void Accepted(const std::string& proxy, const BasicLogin& login) override;

private:
    QWidget* parent_;
    SecretServiceKeyring* keyring_;
    bool keep_ = false;
    bool open_ = false;  // inside the dialog's exec()
};

}  // namespace adjust
