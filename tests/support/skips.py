"""The one kind of skip a run accepts: a reason that lies outside the kit (a run against a module
that no test build made), marked by this prefix. Any other skip fails the run."""

OUTSIDE_THE_KIT = "outside the kit: "
