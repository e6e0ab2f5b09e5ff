#pragma once
// A tool's command line: CLI11's App with --help, --version ("NAME 0.9.0") and the usage
// lines the tool gives, later values of an option replacing earlier ones, and the run that
// turns CLI11's outcomes into what the tool prints and the code it exits with.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvellink/cli/cli11.hpp"
#include "corvellink/version.hpp"

namespace corvellink::cli {

// Usage lines of the tool's own instead of CLI11's "[OPTIONS]".
class Formatter : public CLI::Formatter {
  public:
    explicit Formatter(std::string usage) : usage_(std::move(usage)) { column_width(26); }
    // The usage lines first, then what the tool does, as Linux tools print them.
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return usage_ + "\n" + app->get_description() + "\n";
    }

  private:
    std::string usage_;
};

// `usage`: "Usage: prog ...\n" and any further forms as "   or: prog ...\n" (the lines
// help2man takes for the manual page's synopsis); `description`: what the tool does, in lines of at
// most 79 characters.
inline std::unique_ptr<CLI::App> make_app(const std::string& name, const std::string& description,
                                          const std::string& usage) {
    auto app = std::make_unique<CLI::App>(description, name);
    // Both answer as soon as they are read, whatever else the line holds.
    app->set_help_flag();
    app->add_flag_callback(
           "-h,--help", [] { throw CLI::CallForHelp(); }, "print this help and exit")
        ->trigger_on_parse();
    app->set_version_flag("--version", name + " " + std::string(corvellink::version),
                          "print the version and exit")
        ->trigger_on_parse();
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app->formatter(std::make_shared<Formatter>(usage));
    return app;
}

inline std::string help_text(const CLI::App& app) {
    return app.help();
}

// Parses argv. Nothing when the tool goes on; otherwise the code to exit with: 0 after
// --help or --version (printed to stdout), `usage_exit` after a usage error, printed to
// stderr as "NAME: the error" and a pointer to --help.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, int usage_exit) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n",
                     app.get_name().c_str(), e.what());
        return usage_exit;
    }
    return std::nullopt;
}

}  // namespace corvellink::cli
