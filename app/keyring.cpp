/*
 * Looks up and stores a proxy login in the desktop's Secret Service over D-Bus. Find and Store
 * each register the D-Bus types, build a Conversation on a fresh result of bus_(), open a session,
 * and send their calls through it one after another. The calls block and draw on one shared time
 * budget. Failures come back as a text for the user, through `problem` in Find and as the return
 * value in Store, where an empty string means success.
 */
#include "app/keyring.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMap>
#include <QVariant>
#include <utility>

namespace adjust {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kDefaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");

using Attributes = QMap<QString, QString>;

// The Secret Service's secret: (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace

}  // namespace adjust

// The macro has to stand at global scope and before the first use of the type with QVariant, which
// is why both namespaces are closed above and opened again below.
Q_DECLARE_METATYPE(adjust::Secret)

namespace adjust {

namespace {

// The order of the fields is the wire format, a D-Bus structure (oayays). It must match the
// reading operator below and the service's own layout.
QDBusArgument& operator<<(QDBusArgument& out, const Secret& secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Secret& secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

// Must run before a Secret or an attribute map is put into a message or read from one, as QtDBus
// cannot marshal an unregistered type. The static makes repeated calls cost nothing.
void RegisterTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<Attributes>();
        qDBusRegisterMetaType<Secret>();
        return true;
    }();
    (void)registered;
}

// Overwrites the buffer before letting it go. fill() detaches an array whose data is shared, so
// this reaches the original bytes only while `bytes` is their sole holder.
void WipeBytes(QByteArray& bytes) {
    bytes.fill('\0');
    bytes.clear();
}

// One conversation with the service, every call within one time budget.
class Conversation {
public:
    // The clock starts here, not at the first call, so Open and each later call use up the same
    // budget.
    explicit Conversation(QDBusConnection bus) : bus_(std::move(bus)) { clock_.start(); }
    ~Conversation() {
        // The path stays empty until Open succeeds, so a session that was never opened is not
        // closed. Copying is ruled out below, which leaves one object responsible for one Close.
        if (!session_.path().isEmpty()) {
            QDBusMessage close = QDBusMessage::createMethodCall(
                kService, session_.path(), QStringLiteral("org.freedesktop.Secret.Session"),
                QStringLiteral("Close"));
            (void)bus_.send(close);  // no answer awaited
        }
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // The answer, or nothing with `problem` set.
    std::optional<QDBusMessage> Call(const QDBusMessage& message, std::string& problem) {
        // After 300 ms spent on earlier calls, the next one may wait kKeyringWaitMs - 300. A
        // budget that is used up must not reach call(), which takes -1 as a request for its own
        // default timeout.
        const qint64 left = kKeyringWaitMs - clock_.elapsed();
        if (left <= 0) {
            problem = TooLate();
            return std::nullopt;
        }
        QDBusMessage reply = bus_.call(message, QDBus::Block, static_cast<int>(left));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            const QString name = reply.errorName();
            // A wait that ran out inside call() arrives as this error, so it gets the same text as
            // a budget found empty beforehand.
            if (name == QStringLiteral("org.freedesktop.DBus.Error.NoReply")) {
                problem = TooLate();
            } else if (name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
                       name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner")) {
                problem = "Secret Service がセッションバスにありません";
            } else {
                problem = "キーリングのエラー: " + name.toStdString() + " " +
                          reply.errorMessage().toStdString();
            }
            return std::nullopt;
        }
        return reply;
    }

    bool Open(std::string& problem) {
        if (!bus_.isConnected()) {
            problem = "D-Bus のセッションバスに接続できません";
            return false;
        }
        QDBusMessage open = QDBusMessage::createMethodCall(kService, kServicePath,
                                                           kServiceInterface, "OpenSession");
        // With "plain" the secret travels as it is, without a key exchange; the algorithm's input
        // is therefore an empty string, wrapped as the variant the method expects.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const auto reply = Call(open, problem);
        if (!reply || reply->arguments().size() < 2) {
            // A reply with too few arguments sets no text in Call, so one is supplied here. This
            // relies on `problem` being empty when Open is called.
            if (problem.empty()) {
                problem = "キーリングのセッションを開けません";
            }
            return false;
        }
        // OpenSession answers with the algorithm's output first and the session's path second.
        session_ = reply->arguments().at(1).value<QDBusObjectPath>();
        return true;
    }

    const QDBusObjectPath& Session() const { return session_; }

private:
    static std::string TooLate() {
        return "キーリングが " + std::to_string(kKeyringWaitMs) + " ms 以内に答えません";
    }

    QDBusConnection bus_;
    QElapsedTimer clock_;
    QDBusObjectPath session_;
};

// Serves both searching and storing, so an item is found again under the attributes it was saved
// with. An empty user is left out rather than sent as an empty value, so a search for the proxy
// alone matches items of whichever user.
Attributes SearchAttributes(const std::string& proxy, const std::string& user) {
    Attributes attributes{{QStringLiteral("application"), QStringLiteral("adjust")},
                          {QStringLiteral("proxy"), QString::fromStdString(proxy)}};
    if (!user.empty()) {
        attributes.insert(QStringLiteral("user"), QString::fromStdString(user));
    }
    return attributes;
}

}  // namespace

// Keeps the function rather than a connection: the bus is asked for when a login is looked up or
// stored, not when the keyring object is made.
SecretServiceKeyring::SecretServiceKeyring(std::function<QDBusConnection()> bus)
    : bus_(std::move(bus)) {}

// No matching item gives nothing and leaves `problem` untouched, so a caller that passes it in
// empty can tell "not found" from an error that has a text.
std::optional<BasicLogin> SecretServiceKeyring::Find(const std::string& proxy,
                                                     const std::string& user,
                                                     std::string& problem) {
    RegisterTypes();
    Conversation talk(bus_());
    if (!talk.Open(problem)) {
        return std::nullopt;
    }
    QDBusMessage search =
        QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface, "SearchItems");
    search << QVariant::fromValue(SearchAttributes(proxy, user));
    const auto found = talk.Call(search, problem);
    if (!found || found->arguments().size() < 2) {
        return std::nullopt;
    }
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found->arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(found->arguments().at(1));
    // SearchItems returns unlocked and locked matches as separate lists. One unlocked match is
    // enough to go on; locked ones matter only when there is none, and no unlocking is attempted.
    if (unlocked.isEmpty()) {
        if (!locked.isEmpty()) {
            problem = "キーリングがロックされています";
        }
        return std::nullopt;
    }
    // When several items match, the first is used and the others are ignored.
    const QString item = unlocked.front().path();

    QDBusMessage attributes = QDBusMessage::createMethodCall(
        kService, item, QStringLiteral("org.freedesktop.DBus.Properties"), "Get");
    attributes << kItemInterface << QStringLiteral("Attributes");
    const auto attributeReply = talk.Call(attributes, problem);
    if (!attributeReply || attributeReply->arguments().isEmpty()) {
        return std::nullopt;
    }
    // Properties.Get wraps its value in a variant, which has to be opened before the map can be
    // read.
    const QVariant inner = attributeReply->arguments().at(0).value<QDBusVariant>().variant();
    const auto itemAttributes = qdbus_cast<Attributes>(inner);
    // The item's own user name is needed when the search named none: looking up a proxy with an
    // empty user can find the item saved for "taro", and the login then carries "taro". An item
    // without a user attribute keeps the name asked for.
    const std::string itemUser = itemAttributes.value(QStringLiteral("user")).toStdString();

    QDBusMessage get = QDBusMessage::createMethodCall(kService, item, kItemInterface, "GetSecret");
    // The service hands a secret out only for an open session, so the path obtained in Open goes
    // with the request.
    get << QVariant::fromValue(talk.Session());
    auto secretReply = talk.Call(get, problem);
    if (!secretReply || secretReply->arguments().isEmpty()) {
        return std::nullopt;
    }
    auto secret = qdbus_cast<Secret>(secretReply->arguments().at(0));
    BasicLogin login{itemUser.empty() ? user : itemUser,
                     SecretText(std::string(secret.value.constData(),
                                            static_cast<std::size_t>(secret.value.size())))};
    // The login was built from a std::string copy of these bytes, so wiping them here leaves it
    // intact.
    WipeBytes(secret.value);
    return login;
}

std::string SecretServiceKeyring::Store(const std::string& proxy, const BasicLogin& login) {
    RegisterTypes();
    std::string problem;
    Conversation talk(bus_());
    if (!talk.Open(problem)) {
        return problem;
    }
    QVariantMap properties;
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"),
                      QString::fromLatin1(kKeyringLabel));
    // The user is part of the attributes, so logins of two users for the same proxy are kept as
    // two items.
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                      QVariant::fromValue(SearchAttributes(proxy, login.user)));
    // Over the password's own bytes, which it wipes when it goes: the copies
    // of the secret that the message keeps share them and make none, so no
    // buffer of ours is freed unwiped. The login outlives the message.
    Secret secret{talk.Session(),
                  {},
                  QByteArray::fromRawData(login.password.Text().data(),
                                          static_cast<qsizetype>(login.password.Text().size())),
                  QStringLiteral("text/plain")};
    QDBusMessage create = QDBusMessage::createMethodCall(
        kService, kDefaultCollection, QStringLiteral("org.freedesktop.Secret.Collection"),
        "CreateItem");
    // The final true asks the service to replace an item with the same attributes, so storing a
    // changed password does not add a second item.
    create << properties << QVariant::fromValue(secret) << true;
    const auto reply = talk.Call(create, problem);
    if (!reply) {
        return problem;
    }
    // CreateItem answers with the new item and a prompt path, where "/" means that no prompt is
    // needed. Another path means the item is not stored until the user has answered, and as no
    // prompt is started here, this is reported as a failure.
    if (reply->arguments().size() >= 2 &&
        reply->arguments().at(1).value<QDBusObjectPath>().path() != QStringLiteral("/")) {
        // It would have to ask the user to unlock it first.
        return "キーリングがロックされています";
    }
    return {};
}

}  // namespace adjust
