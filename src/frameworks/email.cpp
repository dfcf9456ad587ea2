// Detects: e-mail work: Django mail, Flask-Mail, fastapi-mail, SendGrid,
// Mailgun, Postmark, Amazon SES and smtplib.
// Flag `is_email`, record `email_info` (email_record).
// Example:
//   def send_welcome_email(to, subject, body):   -> email_type "sender", recipient,
//       send_mail(subject, body, None, [to])     ->   subject and content params,
//                                                ->   email_system "django"
#include <array>
#include <string>
#include <vector>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// ---------------------------------------------------------------- firing

// A decorator name containing one of these.
constexpr auto kEmailDecorators = words<NameWord>(
    has("mail", "notification", "message", "smtp", "sendgrid", "postmark", "ses", "newsletter", "template"));

// A function name of e-mail work.
constexpr auto kEmailNames = words<NameWord>(
    starts("send_").and_also(has("mail", "message", "notification")), starts("email_", "mail_", "notify_", "message_"),
    ends("_email", "_mail", "_notification", "_message"), has("mail").and_also(has("template")),
    starts("validate_email", "verify_email", "confirm_email"), has("mail").and_also(starts("process_")),
    starts("handle_").and_also(has("mail", "notification")), has("mail").and_also(has("queue")),
    has("newsletter", "subscription", "unsubscribe", "smtp", "sendgrid", "mailgun", "postmark", "ses"),
    is("mail", "email", "notify", "message"));

// A call or attribute name of e-mail work.
constexpr auto kTemplateCalls = words<CallWord>(has("render_template", "template.render"));
// Names that make a function fire from its body. They are read from the Expr and Assign statements
// of the block walk: either the callee of a Call or the dotted name of an Attribute value. When
// two fragments are joined with `and_also`, both must appear in the same name, so a bare
// `requests.post` does not fire.
constexpr auto kEmailCalls = words<CallWord>(has("mailgun.", "postmarker.", "smtplib.", "email_validator"),
                                             has("requests.post").and_also(has("mailgun")),
                                             has("mail").and_also(has("render_template", "template.render")),
                                             has("send").and_also(has("mail", "message", "notification")),
                                             has("subscribe", "newsletter"), has("mail").and_also(has("queue")));

// ---------------------------------------------------------------- record state

enum class System { django, flask_mail, fastapi_mail, sendgrid, mailgun, postmark, aws_ses, smtp, count };

// Indexes `param_kinds`. The trailing `count` sizes the FlagSet, and no parameter is ever
// classified as `count`.
enum class ParamKind { recipient, subject, content, templating, attachment, count };

// One entry per parameter other than `self`, kept in parameter order. `type` views a literal from
// `kParamRules`, so it outlives the state.
struct EmailParam {
  std::string name;
  std::string_view type;  // empty: no `param_type`
};

// Filled by `email_record` in a fixed order: name rules, then decorators, then parameters, then
// body calls. Flags and lists only ever grow, while `email_system` is overwritten by each later
// match.
struct EmailState {
  // Holds the system of the last decorator or body call that set one, so a body call overrides a
  // decorator. It stays "unknown" when none matched.
  std::string_view email_system = "unknown";
  // Only the name rules set this, so decorators and body calls never change it.
  std::string_view email_type = "unknown";
  // Unlike `email_system`, this keeps every system seen. A function calling both `send_mail` and
  // `smtplib.SMTP` reports both `is_django_email` and `is_smtp`.
  FlagSet<System> systems;
  bool is_notification = false, is_newsletter = false;
  bool has_attachments = false, has_html_content = false, is_async = false;
  FlagSet<ParamKind> param_kinds;
  std::vector<EmailParam> params;
  // Callee names in walk order, with duplicates kept. One call can appear in several lists.
  std::vector<std::string> operations, templates, validations, queues, services;

  // Sets both the display name and the per-system flag, so `email_system` and `systems` stay in
  // step.
  void set_system(std::string_view name, System system) {
    email_system = name;
    systems[system] = true;
  }
};

// ---------------------------------------------------------------- name rules

struct NameEffect {
  // Rows written with plain braces, such as `{"template"}`, set only this and leave both flags
  // false.
  std::string_view email_type;
  bool notification = false, newsletter = false;
};

// The first row the function name matches applies.
constexpr auto kNameRules = table<NameWord, NameEffect>({
    {starts("send_").and_also(has("notification")), {.email_type = "notification", .notification = true}},
    {starts("send_").and_also(has("newsletter")), {.email_type = "newsletter", .newsletter = true}},
    {starts("send_").and_also(has("template")), {"template"}},
    {starts("send_"), {"sender"}},
    {starts("validate_", "verify_"), {"validation"}},
    {starts("process_", "handle_"), {"processor"}},
    {has("template"), {"template"}},
    {has("queue"), {"queue"}},
    {has("newsletter", "subscription"), {.email_type = "newsletter", .newsletter = true}},
    {has("notification", "notify"), {.email_type = "notification", .notification = true}},
});

// Stops at the first matching row. For example, "send_notification_email" hits row one and becomes
// "notification", not "sender", and "validate_email" becomes "validation". With no match,
// `email_type` keeps "unknown". The flags are OR-ed, so they are never cleared.
void apply_name_rules(std::string_view name, EmailState& s) {
  const NameEffect* e = kNameRules.first(name);
  if (!e) return;
  s.email_type = e->email_type;
  s.is_notification = s.is_notification || e->notification;
  s.is_newsletter = s.is_newsletter || e->newsletter;
}

// ---------------------------------------------------------------- decorator rules

struct DecoratorEffect {
  std::string_view system;  // empty: none set
  // `count` means "no system". `apply_decorator` tests this flag rather than an empty `system`
  // string.
  System flag = System::count;
  bool notification = false, newsletter = false;
};

// The first row a decorator name matches applies: exact names, then
// fragments; a template decorator sets nothing.
constexpr auto kDecoratorRules = table<NameWord, DecoratorEffect>({
    {is("require_email_confirmation", "email_required"), {"django", System::django}},
    {is("mail_required", "email_template"), {"flask-mail", System::flask_mail}},
    {is("email_handler", "mail_handler"), {"fastapi-mail", System::fastapi_mail}},
    {has("sendgrid"), {"sendgrid", System::sendgrid}},
    {has("mailgun"), {"mailgun", System::mailgun}},
    {has("postmark"), {"postmark", System::postmark}},
    {has("ses"), {"aws-ses", System::aws_ses}},
    {has("smtp"), {"smtp", System::smtp}},
    {has("template"), {}},
    {has("notification"), {.notification = true}},
    {has("newsletter"), {.newsletter = true}},
});

// Exact names are tried before fragments. For example, "email_template" hits the flask-mail row
// before `has("template")`, while "newsletter_template" stops at the template row and sets
// nothing, not even `is_newsletter`.
void apply_decorator(std::string_view name, EmailState& s) {
  const DecoratorEffect* e = kDecoratorRules.first(name);
  if (!e) return;
  // Decorators are applied in list order, so a later system decorator replaces an earlier one's
  // `email_system`. Both flags stay set.
  if (e->flag != System::count) s.set_system(e->system, e->flag);
  s.is_notification = s.is_notification || e->notification;
  s.is_newsletter = s.is_newsletter || e->newsletter;
}

// ---------------------------------------------------------------- parameter rules

struct ParamEffect {
  std::string_view type;
  // Selects the `param_kinds` flag and drives the html and attachment checks below.
  ParamKind kind;
};

// The first row a parameter name matches classifies it.
constexpr auto kParamRules = table<NameWord, ParamEffect>({
    {has("recipient", "to", "email", "address"), {"recipient", ParamKind::recipient}},
    {has("subject", "title"), {"subject", ParamKind::subject}},
    {has("content", "body", "message", "text", "html"), {"content", ParamKind::content}},
    {has("template"), {"template", ParamKind::templating}},
    {has("attachment", "file"), {"attachment", ParamKind::attachment}},
});
constexpr auto kHtmlParams = words<NameWord>(has("html"));

// Classifies each parameter by the first matching row. For example, "to_address" becomes
// recipient, and "html_body" becomes content and also sets `has_html_content`. A name matching no
// row is still listed, with no type.
void apply_parameters(const FunctionFacts& facts, EmailState& s) {
  const auto& parameters = facts.parameters();
  // `parameters()` gives nothing when the node's `args` is not a list. No params are then recorded
  // and every `has_*_params` flag stays false.
  if (!parameters) return;
  for (const Parameter& p : *parameters) {
    if (p.name == "self") continue;
    // The entry is added before classification so that unmatched names still appear in
    // `email_params`.
    EmailParam& param = s.params.emplace_back(EmailParam{p.name, {}});
    const ParamEffect* e = kParamRules.first(p.name);
    if (!e) continue;
    param.type = e->type;
    s.param_kinds[e->kind] = true;
    // Only a parameter already classified as content can set html content. A name caught earlier
    // by the recipient or subject row does not.
    if (e->kind == ParamKind::content && kHtmlParams.any(p.name)) s.has_html_content = true;
    if (e->kind == ParamKind::attachment) s.has_attachments = true;
  }
}

// ---------------------------------------------------------------- body scan

struct SystemEffect {
  std::string_view system;
  System flag;
  // Service calls go into `services` as well as `operations`.
  bool service = false;  // the call is a service call too
};

// The first row a call name matches names its e-mail system.
constexpr auto kSystemRules = table<CallWord, SystemEffect>({
    {has("send_mail", "EmailMessage", "send_mass_mail", "EmailMultiAlternatives", "get_connection", "mail_admins"),
     {"django", System::django}},
    {has("mail.send", "mail.connect", "flask_mail"), {"flask-mail", System::flask_mail}},
    {has("FastMail", "MessageSchema", "fastapi_mail"), {"fastapi-mail", System::fastapi_mail}},
    {has("sendgrid", "sg.send", "SendGridAPIClient", "sg.client"), {"sendgrid", System::sendgrid, true}},
    {has("mailgun"), {"mailgun", System::mailgun, true}},
    {has("postmark", "PMMail", "PostmarkClient"), {"postmark", System::postmark, true}},
    {has("ses.send", "boto3.client"), {"aws-ses", System::aws_ses, true}},
    {has("smtplib"), {"smtp", System::smtp}},
});

constexpr auto kValidationCalls = words<CallWord>(has("validate_email", "is_valid_email"));
constexpr auto kQueueCalls = words<CallWord>(has("queue").and_also(has("mail")));
constexpr auto kHtmlCalls = words<CallWord>(has("html", "HTML"));
constexpr auto kAttachmentCalls = words<CallWord>(has("attach"));

// The system table stops at its first match; the other vocabularies are checked independently of
// it and of each other. "sg.send" sets sendgrid and lands in both `operations` and `services`, and
// "render_template" lands only in `templates`.
void classify_email_call(const std::string& name, EmailState& s) {
  if (const SystemEffect* e = kSystemRules.first(name)) {
    s.set_system(e->system, e->flag);
    s.operations.push_back(name);
    if (e->service) s.services.push_back(name);
  }
  if (kTemplateCalls.any(name)) s.templates.push_back(name);
  if (kValidationCalls.any(name)) s.validations.push_back(name);
  if (kQueueCalls.any(name)) s.queues.push_back(name);
  if (kHtmlCalls.any(name)) s.has_html_content = true;
  if (kAttachmentCalls.any(name)) s.has_attachments = true;
}

// Checks decorators, then the name, then the body, and short-circuits. All decorator names count,
// including those on route objects. Only Expr and Assign statements are scanned, so `return
// send_mail(...)` alone does not fire via the body.
bool fires(const FunctionFacts& facts) {
  return any_decorator(facts, kEmailDecorators) || kEmailNames.any(facts.name) ||
         any_statement_name(facts.block, [](std::string_view name) { return kEmailCalls.any(name); });
}

// Builds one dict per parameter, in order.
py::List email_params(const std::vector<EmailParam>& params) {
  py::List list = py::List::make();
  for (const EmailParam& p : params) {
    py::Dict entry = py::Dict::make();
    entry.set_str<"name">(p.name);
    // Unmatched parameters get no `param_type` key rather than an empty one.
    if (!p.type.empty()) entry.set_str<"param_type">(p.type);
    list.append(entry);
  }
  return list;
}

}  // namespace

// Returns an empty Ref when the section does not fire. Otherwise it fills an `EmailState` and
// turns it into a record; `in` is passed straight to `state_record`. The order of the four steps
// decides `email_system`: body calls override decorators.
py::Ref email_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts)) return {};
  EmailState s;
  s.is_async = facts.is_async;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  // Only Call values of Expr and Assign statements, in walk order, are used. Attribute values and
  // calls in returns or raises are not seen here.
  for_each_statement_call(facts.block, [&](const std::string& name) { classify_email_call(name, s); });

  using S = EmailState;
  // Each Field maps a record key to a state member or a derived value. For example,
  // "is_template_email" is true once `templates` holds any call, and each `is_*` key reads one
  // `systems` flag.
  return state_record<Field<"email_system", &S::email_system>,
                      Field<"email_type", &S::email_type>,
                      Field<"is_django_email", flag_of<&S::systems, System::django>>,
                      Field<"is_flask_mail", flag_of<&S::systems, System::flask_mail>>,
                      Field<"is_fastapi_mail", flag_of<&S::systems, System::fastapi_mail>>,
                      Field<"is_sendgrid", flag_of<&S::systems, System::sendgrid>>,
                      Field<"is_mailgun", flag_of<&S::systems, System::mailgun>>,
                      Field<"is_postmark", flag_of<&S::systems, System::postmark>>,
                      Field<"is_aws_ses", flag_of<&S::systems, System::aws_ses>>,
                      Field<"is_smtp", flag_of<&S::systems, System::smtp>>,
                      Field<"is_template_email", not_empty<&S::templates>>,
                      Field<"is_notification", &S::is_notification>,
                      Field<"is_newsletter", &S::is_newsletter>,
                      Field<"is_email_validation", not_empty<&S::validations>>,
                      Field<"is_async_email", &S::is_async>,
                      Field<"has_attachments", &S::has_attachments>,
                      Field<"has_html_content", &S::has_html_content>,
                      Field<"has_email_queue", not_empty<&S::queues>>,
                      Field<"has_recipient_params", flag_of<&S::param_kinds, ParamKind::recipient>>,
                      Field<"has_subject_params", flag_of<&S::param_kinds, ParamKind::subject>>,
                      Field<"has_content_params", flag_of<&S::param_kinds, ParamKind::content>>,
                      Field<"has_template_params", flag_of<&S::param_kinds, ParamKind::templating>>,
                      Field<"has_attachment_params", flag_of<&S::param_kinds, ParamKind::attachment>>,
                      Field<"email_params", [](const S& s) { return email_params(s.params); }>,
                      Field<"email_operations", &S::operations>,
                      Field<"template_operations", &S::templates>,
                      Field<"validation_operations", &S::validations>,
                      Field<"queue_operations", &S::queues>,
                      Field<"service_operations", &S::services>>(s, in);
}

}  // namespace ovra::frameworks
