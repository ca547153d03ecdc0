/*
 * Asks for a proxy login in a modal dialog and hands it to the credential chain. Find runs the
 * dialog and copies its fields out before it goes out of scope, and notes in keep_ whether the
 * login is to be stored. Nothing is written to the keyring at that point: Accepted does so later,
 * and only if keep_ is still set. A failed store is reported as an error but does not undo the
 * login.
 */
#include "app/logindialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/errorreport.h"

namespace adjust {

LoginDialog::LoginDialog(const std::string& proxy, const std::string& user, QWidget* parent)
    : QDialog(parent),
      user_(new QLineEdit(QString::fromStdString(user), this)),
      password_(new QLineEdit(this)),
      keep_(new QCheckBox(QString::fromUtf8(kKeepInKeyringText), this)) {
    setWindowTitle(QString::fromUtf8(kLoginDialogTitle));
    setObjectName(QStringLiteral("LoginDialog"));
    user_->setObjectName(QStringLiteral("LoginUser"));
    password_->setObjectName(QStringLiteral("LoginPassword"));
    // DialogCredential::Find looks the box up by this name, so the two strings must stay equal.
    keep_->setObjectName(QStringLiteral("LoginKeep"));
    password_->setEchoMode(QLineEdit::Password);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromUtf8("プロキシ %1 がログインを求めています")
                                     .arg(QString::fromStdString(proxy)),
                                 this));
    auto* form = new QFormLayout;
    form->addRow(QString::fromUtf8("ユーザー名"), user_);
    form->addRow(QString::fromUtf8("パスワード"), password_);
    layout->addLayout(form);
    layout->addWidget(keep_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("キャンセル"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The cursor starts in the first field still to be filled: the password when a user name was
    // passed in, else the user name.
    layout->addWidget(buttons);
    (user.empty() ? user_ : password_)->setFocus();
}

std::string LoginDialog::User() const {
    return user_->text().toStdString();
}

// A second call returns an empty password, since the first one cleared the field.
SecretText LoginDialog::TakePassword() {
    QByteArray bytes = password_->text().toUtf8();
    password_->clear();
    SecretText password(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // Overwrites this UTF-8 copy before its buffer is released; `password` was built from its own
    // copy and is unaffected.
    bytes.fill('\0');
    return password;
}

bool LoginDialog::Keep() const {
    return keep_->isChecked();
}

std::optional<BasicLogin> DialogCredential::Find(const std::string& proxy, const std::string& user,
                                                 std::string& problem) {
    if (open_) {
        // Another fetch's 407 inside this dialog's wait (a measurement's
        // readings run on): one dialog at a time, this fetch ends with the
        // login's line.
        problem = "ログインの画面はもう開いています";
        return std::nullopt;
    }
    LoginDialog dialog(proxy, user, parent_);
    if (keyring_ == nullptr) {
        dialog.findChild<QCheckBox*>(QStringLiteral("LoginKeep"))->hide();
    }
    // exec() runs a nested event loop, so Find can be entered again before it returns. The flag
    // must be set before exec() and cleared right after it, ahead of the early return, or a
    // cancelled dialog would block all later ones.
    open_ = true;
    const int result = dialog.exec();
    open_ = false;
    if (result != QDialog::Accepted) {
        problem = "キャンセルされました";
        return std::nullopt;
    }
    // Never true without a keyring, which is why Accepted can use keyring_ without a null check.
    keep_ = keyring_ != nullptr && dialog.Keep();
    BasicLogin login{dialog.User(), dialog.TakePassword()};
    return login;
}

void DialogCredential::Accepted(const std::string& proxy, const BasicLogin& login) {
    if (!keep_) {
        return;
    }
    // Cleared before storing, so one ticked box leads to at most one attempt, even if Store fails
    // or Accepted is called again.
    keep_ = false;
    if (const std::string problem = keyring_->Store(proxy, login); !problem.empty()) {
        ReportError("ログインをキーリングに保存できませんでした: " + problem);
    }
}

}  // namespace adjust
