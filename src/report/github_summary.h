#pragma once

namespace zoravel {

// When the job summary of GitHub Actions is written: only inside GitHub
// Actions, whenever a summary file is named, or never.
enum class GithubSummary { Auto, Always, Never };

}  // namespace zoravel
