// lcdctl set: custom values for the pages, given to every running lcdctl serve, which keeps them
// for the pages drawn through it (device/custom_values.h, docs/custom-values.md).
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "cli/command_support.h"
#include "device/custom_client.h"
#include "device/serve.h"
#include "device/custom_values_json.h"

namespace {

// Gives custom values to the running services, or removes them. The values come from the command
// line or as JSON from standard input; either way they end up in one list of updates, which is
// read and checked in full before the first socket is tried. That list then goes to one service
// after another, and the first refusal ends the command. The final callback here makes sure that
// run_set has a name, and a value or --unset, whenever --json is absent. The row names run_set
// directly, so the imaging module is not involved.
void declare_set(CLI::App *sub, CommandArgs *a)
{
    auto *name = sub->add_option("name", a->path);
    auto *value = sub->add_option("value", a->value);
    auto *ttl = sub->add_option("--ttl", a->ttl)->check(whole_number(1, kCustomTtlMax));
    auto *unset = sub->add_flag("--unset", a->unset);
    auto *json = sub->add_flag("--json", a->values_json);
    // With --json everything comes from standard input, so a name, value, --ttl or --unset beside
    // it would have no use and is refused.
    json->excludes(name)->excludes(value)->excludes(ttl)->excludes(unset);
    unset->excludes(value)->excludes(ttl);
    sub->final_callback([a, name, value] {
        if (a->values_json)
            return;
        // count() tells an argument that was left out from one given as an empty text, which a
        // test of a->path or a->value could not. An empty one goes on to the check in run_set.
        if (name->count() == 0)
            throw CLI::ValidationError("name", "set needs NAME VALUE, NAME --unset, or --json");
        if (value->count() == 0 && !a->unset)
            throw CLI::ValidationError("value", "set " + a->path + " needs a VALUE (or --unset to remove it)");
    });
}

void run_set(Session &, const CommandArgs &a, Outcome *out)
{
    std::vector<CustomValue> updates;
    std::string why;
    if (a.values_json) {
        std::string text;
        if (read_standard_input({"custom values", kCustomValuesFileMax}, &text, &why) != 0) {
            fail(out, "set: " + why);
            return;
        }
        if (!custom_values_from_json(text, &updates, &why)) {
            fail(out, "set: standard input: " + why);
            return;
        }
        // Input can be well formed and still hold nothing. Going on would end in a success message
        // about 0 values.
        if (updates.empty()) {
            fail(out, "set: standard input holds no values");
            return;
        }
    } else {
        CustomValue v = custom_value_from_arg(a.path, a.value);
        // unset and ttl are filled in before the check, so that custom_update_valid judges the
        // whole update and not just name and value.
        v.unset = a.unset;
        v.ttl = a.ttl;
        if (!custom_update_valid(v, &why)) {
            fail(out, "set: " + why);
            return;
        }
        updates.push_back(v);
    }
    // For every display: a room sensor or a build's state is the same on each screen.
    size_t reached = 0;
    std::vector<std::string> unreachable;
    for (const std::string &socket : serve_sockets()) {
        size_t held = 0;
        std::string err, kind;
        if (custom_send(socket, updates, &held, &err, &kind) == 0) {
            reached++;
            continue;
        }
        // An empty kind means that no service answered, and the loop goes on. A filled one is a
        // service's refusal, which ends the command; services earlier in the list have already
        // taken the values and keep them.
        if (kind.empty()) {
            unreachable.push_back(err);  // a socket left behind by a service that ended
            continue;
        }
        fail(out, "set: lcdctl serve on " + outside_text(socket) + ": " + err);
        return;
    }
    // Reached when there were no sockets or none of them answered; the first error is added in
    // brackets. If at least one service took the values, the dead sockets are not mentioned.
    if (reached == 0) {
        fail(out, "set: no lcdctl serve runs to keep the values: start one (lcdctl serve), or give the pages a "
                  "file of values (lcdctl pages --values FILE)" +
                      (unreachable.empty() ? std::string() : " (" + unreachable.front() + ")"));
        return;
    }
    const std::string where = " (" + std::to_string(reached) + (reached == 1 ? " service)" : " services)");
    // Goes by the number of updates, not by --json, so a single value from standard input is
    // reported like one from the arguments. With a ttl of 60 and two services the line ends in "
    // for 60 s (2 services)".
    if (updates.size() == 1) {
        const CustomValue &v = updates[0];
        out->text = "set: " + v.name +
                    (v.unset ? " removed" : " = " + outside_text(custom_value_text(v), 160)) +
                    (v.ttl > 0 ? " for " + std::to_string(static_cast<long>(v.ttl)) + " s" : "") + where + "\n";
    } else {
        out->text = "set: " + std::to_string(updates.size()) + " values" + where + "\n";
    }
    nlohmann::json names = nlohmann::json::array();
    for (const CustomValue &v : updates)
        names.push_back(v.name);
    // A list even for one name, and removed names are in it too.
    out->json["values"] = names;
    out->json["services"] = reached;
}

}  // namespace

// The limits 604800 and 64 KiB are written out here, while the code takes them from kCustomTtlMax
// and kCustomValuesFileMax; keep them in step.
const Subcommand kSetCommand = {"set", "set NAME VALUE [--ttl SECONDS] | set NAME --unset | set --json",
     "Gives the pages a value of your own: NAME is custom.SOMETHING (letters, digits and _, with -\n"
     "and . inside; at most 64 bytes), a theme shows it as the source of that name. A VALUE that\n"
     "reads as a decimal number is a number, anything else a text (at most 128 bytes of UTF-8, no\n"
     "control characters). Every running lcdctl serve keeps it, for the pages it draws itself\n"
     "(--pages) and for lcdctl pages through it, until it is set again or removed, or the\n"
     "service stops; past its time to live it is absent (a dash on the page). A service holds\n"
     "256 values at most and takes 50 a second from one connection (after a first 256); past\n"
     "either it refuses the values and none of them is taken. Without a service, lcdctl pages\n"
     "--values FILE reads values from a file. See docs/custom-values.md.\n"
     "  --ttl SECONDS    the value is absent SECONDS (1..604800) after it was set\n"
     "  --unset          removes NAME\n"
     "  --json           several at once from standard input (at most 64 KiB): an object\n"
     "                   {\"custom.NAME\": VALUE, ...} with null removing one, or a list of\n"
     "                   {\"name\": NAME, \"value\": VALUE, \"ttl\": SECONDS}",
     false, declare_set, run_set};
