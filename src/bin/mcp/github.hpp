// The GitHub issue lookup of vorda-mcp: one GET routine for GitHub's REST API,
// the issue search and list, and the text an agent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

// GitHub's REST API and the web host shown in answers.
inline constexpr const char* kGithubApiBase = "https://api.github.com";
inline constexpr const char* kGithubWebHost = "github.com";
inline constexpr uint64_t kGithubMaxBody = 8388608;
inline constexpr const char* kGithubRateLimitText =
    "GitHub rate limit reached (60 requests/hour without login). Try later, or set GITHUB_TOKEN.";

struct GithubLabel {
    std::string name;
};

struct GithubIssue {
    uint64_t number = 0;
    std::string title;
    std::string state;
    std::string html_url;
    uint64_t comments = 0;
    std::string updated_at;
    std::optional<std::string> body;
    std::vector<GithubLabel> labels;
    bool pull_request = false;  // present and not null
};

// The API base: the built-in address, or for tests VORDA_GITHUB_API when it
// names a loopback address (so the token can never be sent elsewhere).
std::string github_api_base();

// A GitHub owner (user or organisation) and repository name as GitHub allows
// them; anything else never goes into a request path.
bool is_valid_github_owner(std::string_view owner);
bool is_valid_github_repo(std::string_view repo);

// One GET of an API address; the body of a 200 answer.
Result<std::string> github_get(const std::string& url);

// GitHub's issue search with the query, or the repository's issue list when
// the query is blank.
Result<std::vector<GithubIssue>> search_github_issues(std::string_view owner, std::string_view repo,
                                                      std::string_view query, std::string_view state, uint64_t limit);

std::string clean_search_query(std::string_view text);
std::string form_urlencode(std::string_view text);
std::string form_urlencode_char(unsigned char byte);
// At most limit entries in order, pull requests left out.
std::vector<GithubIssue> collect_issues(std::vector<GithubIssue> issues, uint64_t limit);
std::string format_issue_list(std::string_view owner, std::string_view repo, const std::vector<GithubIssue>& issues,
                              std::string_view query);

Result<std::vector<GithubIssue>> parse_github_issue_list(std::string_view body);
Result<std::vector<GithubIssue>> parse_github_search(std::string_view body);

}  // namespace vorda
