"""Choose where a small vision transformer grows dendrites, in the terminal.

The model is built from plain ``torch.nn`` parts: a convolutional patch
embedding, a transformer encoder whose attention blocks the training side
restructures (they are shown as replaced roots: target them by type), a
layer norm and a classification head. The run uses the stand-in
configuration object ``GNR.nvc``; when it returns, this script prints what
was chosen as JSON. Quitting prints the configuration module's two
cancellation lines and ends the process with status 0 without writing any
file.

The script behaves as a training host: at the start it reads a saved
configuration into ``GNR.nvc``, from the file given with ``--config-file``
or, without that option, from the run config (``--run-config``) when that
file exists. A configuration confirmed there is used as it is, without the
terminal UI (``--reconfigure`` opens the UI on it again); otherwise the UI
starts from what the file holds. Without ``--config-file``, "and save it as
default" asks for the config file's name and suggests the run config's,
which the next start with the same arguments then uses. A run config that
holds a confirmed configuration was saved that way, as the default: it is
then the config file too, so "and save it as default" writes it again
without asking, and "just this run" leaves it as it is.

The JSON printed at the end is this run's configuration as the
configuration object holds it in memory, not the content of a file: "just
this run" without a run config saves no file at all.

Before the UI opens, the script checks that a save can write the run
config and the config file given, as the save step's file-name prompt
checks a name, and that their saved per-module settings can be read: a
file that fails ends the script at once, with the reason as one line on
standard error and status 1. A save that fails all the same (a file changed
meanwhile, a disk error) ends the same way, once what it wrote is put back.
When the terminal fails after a save (or the summary cannot be printed),
one line says where the configuration was saved and the next one what
failed. Ctrl-C during a save lets the save end, then the script says that
the configuration was saved and exits with status 130.

Without a terminal to configure on, at the end of input at a prompt, or on
Ctrl-C outside the configuration UI, the script prints the error as one
line on standard error and exits with status 1 (130 for Ctrl-C). When the
reader of its output goes away (``... | head -1``), it ends quietly with
status 141, as a command-line tool that the broken pipe ends.

    python examples/configure_vit.py [--save-name NAME] [--run-config PATH] [--config-file PATH]
                                     [--reconfigure]
"""

import argparse
import errno
import json
import os
import signal
import stat
import sys

from ramulatedai._files import Output, quoted_name, shown_text, status_of


def say(text, stream=None):
    """Write one line of the script's output through the package's one
    writer: text from outside (a name, a value, an error) reaches the
    terminal as text, never as a code the terminal obeys, and a character
    the stream cannot encode is escaped."""
    Output(sys.stdout if stream is None else stream).line(text)


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose usage, help and errors go through the one
    writer. An error quotes the arguments given: it is one line, whatever
    they hold, so that an argument cannot print a line of its own."""

    def _print_message(self, message, file=None):
        if message:
            Output(file or sys.stderr).text(message)

    def error(self, message):
        self.print_usage(sys.stderr)
        say(f"{self.prog}: error: {shown_text(message)}", sys.stderr)
        sys.exit(2)


def fail(message, status=1):
    """End the process with one line on standard error, named as argparse
    names the program; the lines of a message of several are joined."""
    text = " ".join(part.strip() for part in str(message).split("\n") if part.strip())
    say(f"{os.path.basename(sys.argv[0])}: {text}", sys.stderr)
    sys.exit(status)


def interrupted(saved=None):
    fail(f"interrupted; {saved}" if saved else "interrupted", 130)


def failed_after_save(saved, error):
    """The terminal (or the output) failed after the save ended, whether
    it saved or failed on its own: first what became of the files, then
    what failed, one line each."""
    say(f"{os.path.basename(sys.argv[0])}: {saved}", sys.stderr)
    fail(f"then the terminal failed: {type(error).__name__}: {error}")


def save_error(error):
    """The save's own error, where the run ended with it or with a later
    error of the terminal whose context it is."""
    while error is not None:
        if getattr(error, "configuration_not_saved", False):
            return error
        error = error.__context__
    return None


def reader_gone():
    """Standard output's reader went away: end quietly, with the status of a
    process that SIGPIPE ends. Standard output then leads nowhere, so that
    the interpreter's last flush of it has nothing to report."""
    nowhere = os.open(os.devnull, os.O_WRONLY)
    os.dup2(nowhere, sys.stdout.fileno())
    os.close(nowhere)
    sys.exit(128 + signal.SIGPIPE)


try:
    import torch
    from torch import nn

    from ramulatedai import globals_ramulatedai as GNR
    from ramulatedai.configure_ramulatedai import load_existing_module_settings, set_ramulation_targets
except KeyboardInterrupt:  # Ctrl-C while torch is still loading
    interrupted()


class PatchEmbedding(nn.Module):
    """Cut an image into square patches and project each to a token."""

    def __init__(self, channels=3, patch=4, width=64):
        super().__init__()
        self.proj = nn.Conv2d(channels, width, kernel_size=patch, stride=patch)

    def forward(self, images):
        return self.proj(images).flatten(2).transpose(1, 2)


class VisionTransformer(nn.Module):
    def __init__(self, image=32, patch=4, width=64, depth=4, heads=4, classes=10):
        super().__init__()
        tokens = (image // patch) ** 2
        self.patch_embed = PatchEmbedding(3, patch, width)
        self.cls_token = nn.Parameter(torch.zeros(1, 1, width))
        self.pos_embed = nn.Parameter(torch.zeros(1, tokens + 1, width))
        layer = nn.TransformerEncoderLayer(width, heads, dim_feedforward=2 * width, batch_first=True)
        self.encoder = nn.TransformerEncoder(layer, depth, enable_nested_tensor=False)
        self.norm = nn.LayerNorm(width)
        self.head = nn.Linear(width, classes)

    def forward(self, images):
        x = self.patch_embed(images)
        x = torch.cat([self.cls_token.expand(x.shape[0], -1, -1), x], dim=1) + self.pos_embed
        x = self.norm(self.encoder(x))
        return self.head(x[:, 0])


def build_model():
    torch.manual_seed(0)
    return VisionTransformer()


def chosen_configuration():
    """What the run left on the configuration object, in memory."""
    nvc = GNR.nvc
    return {
        "configuration_confirmed": nvc.get_configuration_confirmed(),
        "module_ids_to_ramulate": nvc.get_module_ids_to_ramulate(),
        "module_ids_to_track": nvc.get_module_ids_to_track(),
        "module_names_to_ramulate": nvc.get_module_names_to_ramulate(),
        "module_names_to_track": nvc.get_module_names_to_track(),
        "config_file": nvc.get_config_file(),
        "run_config_path": nvc.get_run_config_path(),
        "max_dendrites": nvc.get_max_dendrites(),
        "switch_mode": nvc.get_switch_mode(),
    }


def main(argv=None):
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--save-name", default="vit_demo", help="save name of the run (default: vit_demo)")
    parser.add_argument(
        "--run-config",
        default="vit_demo/run_config.json",
        help="this run's config file; without --config-file a start reads it when it exists, and a "
        "configuration confirmed there is used without the UI (default: vit_demo/run_config.json; "
        "empty for none)",
    )
    parser.add_argument(
        "--config-file",
        default="",
        help="a reusable config file, read at the start instead of the run config (default: none)",
    )
    parser.add_argument(
        "--reconfigure",
        action="store_true",
        help="open the configuration UI even when the file read holds a confirmed configuration",
    )
    args = parser.parse_args(argv)

    # Output that goes into a pipe from the start ("... | head -1") ends
    # quietly once the pipe's reader is gone; a terminal lost in the middle
    # of the configuration UI stays the error that the UI reports.
    into_pipe = not os.isatty(1)  # standard output, open or not
    try:
        configure(args)
        sys.stdout.flush()  # a reader gone shows here, not at the exit
    except KeyboardInterrupt as interrupt:
        interrupted(getattr(interrupt, "configuration_saved", None))
    except BrokenPipeError:
        if not into_pipe:
            raise
        reader_gone()


def refuse_unwritable(args):
    """End the script before the UI opens when a file that a save writes
    cannot be written: the run config, and the config file when one is
    given (the check of the save step's file-name prompt), or when their
    saved per-module settings cannot be read (the configuration run would
    refuse them as it starts)."""
    for option, path in (("--run-config", args.run_config), ("--config-file", args.config_file)):
        if not path:
            continue
        refusal = GNR.config_file_refusal(path)
        if refusal is not None:
            refuse(option, path, refusal)
    try:
        load_existing_module_settings()
    except (OSError, ValueError) as error:
        fail(error)


def refuse(option, path, reason):
    fail(f"cannot save the configuration to {quoted_name(path)} ({option}): {reason}.")


def saved_files_words():
    """Where the run just saved the configuration, as the configuration
    object wrote it."""
    written = GNR.nvc.get_last_persisted_files()
    if not written:
        return "the configuration was confirmed for this run; no configuration file was written"
    return "the configuration was saved to " + " and ".join(quoted_name(path) for path in written)


def configure(args):
    nvc = GNR.nvc
    nvc.set_save_name(args.save_name)
    nvc.set_run_config_path(args.run_config)
    nvc.set_config_file(args.config_file)
    # The config file when one is given, else the run config when it is a
    # file: the file that the save step's name prompt suggests.
    source = args.config_file
    if not source and args.run_config:
        # Only "no such file" means a first run: any other error of the
        # look-up would let a save replace a run config never read.
        try:
            found = status_of(args.run_config)
        except OSError as error:
            refuse("--run-config", args.run_config, error)
        # One that is no file is refused by the check below.
        if found is not None and stat.S_ISREG(found.st_mode):
            source = args.run_config
    try:
        nvc.load_config_file(source)
    except (OSError, ValueError) as error:
        fail(error)
    if source != args.config_file and nvc.get_configuration_confirmed():
        # Only "and save it as default" confirms a saved configuration: this
        # run config holds the default, as the name prompt promised.
        nvc.set_config_file(source)

    model = build_model()
    if nvc.get_configuration_confirmed() and not args.reconfigure:
        say(
            f"Using the saved configuration in {quoted_name(source)}; run again with --reconfigure to "
            "configure again."
        )
        say(json.dumps(chosen_configuration(), indent=2))
        return
    if args.reconfigure:
        nvc.set_configuration_confirmed(False)
    refuse_unwritable(args)
    try:
        set_ramulation_targets(model)
    except Exception as error:
        # The save marks its own errors: a disk's EIO is a failed save.
        unsaved = save_error(error)
        if unsaved is not None:
            if unsaved is not error:  # and the terminal failed after it
                failed_after_save(f"the configuration could not be saved: {unsaved}", error)
            fail(f"the configuration could not be saved: {error}")
        saved = getattr(error, "configuration_saved", None)
        if saved:
            failed_after_save(saved, error)
        if isinstance(error, RuntimeError):  # no terminal to configure on
            fail(error)
        if isinstance(error, EOFError):
            # Input ended at a prompt; with line editing the error has no text.
            fail(str(error) or "end of input")
        if isinstance(error, BrokenPipeError) or getattr(error, "errno", None) == errno.EIO:
            raise  # the terminal or the output went away
        fail(f"the configuration UI failed: {type(error).__name__}: {error}")
    try:
        say(json.dumps(chosen_configuration(), indent=2))
    except BrokenPipeError:
        raise  # the reader went away: main ends quietly
    except OSError as error:
        failed_after_save(saved_files_words(), error)


if __name__ == "__main__":
    main()
