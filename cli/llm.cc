/*
 * Holds one constant text and hands it out unchanged; nothing in it is computed from the
 * configuration or the platform. Its statements about commands, defaults and exit codes describe
 * behaviour decided in other code, so a change there needs the same change here.
 */
#include "cli/llm.h"

namespace tess {
namespace {

// A raw string, so backslashes such as those in the Windows path are plain characters and need no
// doubling; an escape like \n would be printed as two characters. The literal ends at the first
// closing parenthesis directly followed by a double quote, so the text must not contain that pair;
// ("watch.limit") is fine because there the quote comes first. Line breaks and indentation are
// printed as they stand: the four-space indent makes the command list and the sample configuration
// Markdown code blocks.
constexpr std::string_view kReference = R"(# tessaline-watch — reference for AI agents

tessaline-watch is a service that converts a site's JPEG / PNG / GIF images
into WebP / AVIF variants (`<root>/tessaline/<path>.webp|.avif`) a few seconds
after they change, removes the variants of deleted images, and runs a full
inventory right after start and on the `inventory` schedule. The web server
serves the variants with the rules that `gen` prints (nginx, Apache .htaccess,
IIS), the same rules as `tessaline-batch`.

## Commands

    tessaline-watch [--config FILE] [--jobs N]   run the watcher (what the service runs)
    tessaline-watch check [--web-user www-data]  validate config, permissions, notifications, records
    tessaline-watch status [--json]              counts, savings, free space, last inventory, watcher
    tessaline-watch gen nginx|htaccess|iis       web-server rules (nginx inside server { }, or --split)
    tessaline-watch gen systemd [--user U]       the unit the Linux packages install
    tessaline-watch prepare [--user U]           root: creates <root>/tessaline and
                                                 /var/lib/tessaline/<site> for the service user
    tessaline-watch service install|uninstall [--yes|--dry-run]   archives and Windows only
    tessaline-watch version | llm

The configuration file is always required: --config, else TESSALINE_CONFIG,
else /etc/tessaline/watch.toml (FreeBSD /usr/local/etc/tessaline/watch.toml,
Windows %ProgramData%\tessaline\watch.toml).

    form = "watch"
    root = "/var/www/html"
    policy = "smallest"        # webp | avif | smallest
    inventory = "0 3 * * *"    # cron in local time, @hourly, @daily or "4h"; FreeBSD default "1h"
    settle = "2s"
    # min_size = "5KB"; max_size = "10MB"   ("0" = no limit)

## Service

- Linux packages: the unit tessaline-watch.service is installed disabled;
  enable it with `systemctl enable --now tessaline-watch`. It runs as www-data
  (on RHEL apache); choose another user with a drop-in setting User= and Group=.
  Its `ExecStartPre=+… prepare` creates cache_dir and the state directory as
  root and hands them to that user, so `check` run as that user before the
  first start reports them as "will be created when the service starts".
  Before a foreground run by hand, run `prepare` first.
- `systemctl enable --now` returns 0 even if the watcher then fails: `status`
  shows "the watcher is not running", or the restart count with the last failure.
- RHEL with nginx only: User=apache does not exist, and `check` fails naming
  the drop-in to write.
- FreeBSD: `sysrc tessaline_watch_enable=YES`, then `service tessaline_watch start`;
  it logs to /var/log/tessaline-watch.log and is started through `daemon -f`.
- Windows: `tessaline-watch service install --config …`, then
  `Start-Service tessaline-watch`. It runs as LocalService and is restarted 3
  times after a failure; it creates cache_dir and the state directory and grants
  LocalService modify access. Set [log] file, since a service has no standard
  error. The install script puts the programs in %ProgramFiles%\tessaline.
- macOS: foreground only.

## Exit codes

0 ok, 1 runtime error, 2 configuration (no file, bad key, state.mismatch),
3 another watcher or a tessaline-batch run holds the site's lock,
5 `service` install/uninstall changed nothing.

## Pitfalls

- --quiet quiets the terminal only; a [log] file keeps its level.
- Restart after editing watch.toml; changed conversion settings make it
  rebuild the cache itself.
- Regenerate the web-server rules after changing policy, extensions or cache_dir.
- NFS / SMB roots send no notifications ("watch.unsupported"): only
  inventories convert.
- Linux uses one inotify watch per directory ("watch.limit"): raise
  fs.inotify.max_user_watches.
- FreeBSD watches directories only: an image rewritten in place waits for the
  next inventory.
- While the watcher runs, `tessaline-batch run` exits 3 at once: remove the
  batch's cron job or timer.
- Deploys with `rsync --delete` delete <root>/tessaline; the watcher notices
  and answers with an inventory.

- Protected directories: put every directory whose images are behind access
  control in `exclude`, since the generated rules may rewrite to a variant
  before the web server checks the protection (nginx regex locations, IIS).
)";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and the caller has
// nothing to free. The final line feed comes from the closing delimiter standing on its own line;
// a caller that adds another would print a blank line.
std::string_view llm_reference() { return kReference; }

}  // namespace tess
