/*
 * Keeps the fixed table of AI services and answers questions about it from the user's settings.
 * The table is built on first use and handed out by reference, so the pointers from aiGroupByID
 * and aiEnabledGroups point into it and must not be freed. aiActive and aiUIDs both start from
 * aiEnabledGroups and treat the user's own domains as an equal reason to act. aiUIDs then combines
 * the chosen apps, the tunnel's selection and the app mode into the final uid list.
 */
#include "controller/steering/ai.h"

#include <algorithm>
#include <set>

#include "controller/nodes/groups.h"
#include "controller/steering/uids.h"

namespace zelk {

namespace {

// Rows fill AIGroup by position: id, title, Probe, ProbeMin, Exact, Wild. The fields are
// string_views that own nothing, so each entry must be a literal or other storage that outlives
// the table.
std::vector<AIGroup> makeGroups() {
  std::vector<AIGroup> g;
  g.push_back({"chatgpt", "ChatGPT", {"chatgpt.com"}, {}, {"chatgpt.com", "openai.com"}, {"chatgpt.com", "openai.com"}});
  g.push_back({"claude",
               "Claude",
               {"claude.ai"},
               {},
               {"claude.ai", "anthropic.com", "claude.com"},
               {"claude.ai", "anthropic.com", "claude.com"}});
  // The one row with a ProbeMin, so a partial pass is possible here. Wild is empty, so a name
  // below a listed host is not covered by it and has to be added to Exact itself.
  g.push_back({"gemini",
               "Gemini и AI Studio",
               {"gemini.google.com", "aistudio.google.com", "generativelanguage.googleapis.com"},
               {"gemini.google.com"},
               {
                   "gemini.google.com",
                   "aistudio.google.com",
                   "generativelanguage.googleapis.com",
                   "gemini.google",
                   "bard.google.com",
                   "makersuite.google.com",
                   "ai.google.dev",
                   "ai.google",
                   "alkalimakersuite-pa.clients6.google.com",
                   "webchannel-alkalimakersuite-pa.clients6.google.com",
                   "alkalicore-pa.clients6.google.com",
                   "assistant-s3-pa.googleapis.com",
                   "proactivebackend-pa.googleapis.com",
                   "robinfrontend-pa.googleapis.com",
                   "geller-pa.googleapis.com",
                   "aisandbox-pa.googleapis.com",
                   "aida.googleapis.com",
                   "aiplatform.googleapis.com",
                   "us-central1-aiplatform.googleapis.com",
                   "europe-west4-aiplatform.googleapis.com",
                   "firebasevertexai.googleapis.com",
                   "cloudcode-pa.googleapis.com",
                   "daily-cloudcode-pa.googleapis.com",
                   "generativeai.google",
                   "deepmind.google",
                   "deepmind.com",
                   "labs.google",
                   "labs.google.com",
                   "aitestkitchen.withgoogle.com",
                   "jules.google.com",
                   "jules.google",
                   "stitch.withgoogle.com",
                   "idx.google.com",
                   "studio.firebase.google.com",
                   "gemini.googleusercontent.com",
                   "aistudio.googleusercontent.com",
                   "ogads-pa.clients6.google.com",
               },
               {}});
  g.push_back({"notebook",
               "NotebookLM",
               {"notebooklm.google.com"},
               {},
               {"notebooklm.google.com", "notebooklm.google", "notebooklm-pa.clients6.google.com"},
               {}});
  g.push_back({"grok", "Grok", {"grok.com"}, {}, {"grok.com", "x.ai"}, {"grok.com", "x.ai"}});
  g.push_back({"copilot", "Copilot", {"copilot.microsoft.com"}, {}, {"copilot.microsoft.com"}, {"copilot.microsoft.com"}});
  return g;
}

bool hasItem(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

const std::vector<AIGroup>& aiGroups() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::vector<AIGroup> groups = makeGroups();
  return groups;
}

std::vector<std::string> aiGroupIDs() {
  std::vector<std::string> ids;
  for (const auto& g : aiGroups()) ids.emplace_back(g.ID);
  return ids;
}

const AIGroup* aiGroupByID(std::string_view id) {
  for (const auto& g : aiGroups()) {
    if (g.ID == id) return &g;
  }
  return nullptr;
}

std::vector<const AIGroup*> aiEnabledGroups(const Settings& s) {
  std::vector<const AIGroup*> out;
  // Walking the table instead of ai_services gives table order, skips unknown ids in the settings
  // and returns a group once even if its id is stored twice.
  for (const auto& g : aiGroups()) {
    if (hasItem(s.ai_services, g.ID)) out.push_back(&g);
  }
  return out;
}

bool aiActive(const Settings& s) {
  if (s.ai_hidden || !s.ai_enabled) return false;
  return !aiEnabledGroups(s).empty() || !s.ai_domains.empty();
}

std::string aiRouteFor(const Settings& s, bool proxyUsable) {
  // The comparison and && bind tighter than ?:, so an unknown ai_route, or "proxy" without a
  // usable proxy, falls back to "gateway".
  return s.ai_route == "proxy" && proxyUsable ? "proxy" : "gateway";
}

std::vector<int> aiUIDs(const std::vector<int>& selected, const Settings& s, const UIDTable& t) {
  if (!s.ai_enabled || s.ai_apps.empty()) return {};
  // Own domains alone are enough to go on; with neither a group nor a domain there is nothing to
  // route for any app.
  if (aiEnabledGroups(s).empty() && s.ai_domains.empty()) return {};
  bool keepSelected;
  if (s.app_mode == "blacklist") {
    keepSelected = true;
  } else if (s.app_mode == "whitelist") {
    keepSelected = false;
  } else {
    // An unrecognised mode gives no uids instead of guessing which side of the selection is meant.
    return {};
  }
  std::vector<int> uids = resolveUIDs(t, s.ai_apps);
  std::set<int> inGroups = groupUIDSet(s, t);
  std::set<int> sel(selected.begin(), selected.end());
  std::vector<int> out;
  for (int u : uids) {
    if (inGroups.count(u)) continue;
    // Keeps a uid when its being selected equals keepSelected. With AI apps 10050 and 10060 and
    // only 10050 selected, "blacklist" returns 10050 and "whitelist" returns 10060.
    if ((sel.count(u) > 0) == keepSelected) out.push_back(u);
  }
  return out;
}

}  // namespace zelk
