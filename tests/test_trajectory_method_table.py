"""The motion, teaching, replay and admittance methods of DeviceContext as the module lists them:
their order in the family, their parameters and the first line of their doc texts."""

from __future__ import annotations

import main_mod
import pytest

J = "slave_id, joint_id, target_pos"
H = "slave_id, target_positions"
F = "slave_id, finger_id, target_positions, duration, dt"
T = "slave_id, target_positions, duration, dt"

# In the family's order: hand and joint, finger and thumb, then teaching, replay, admittance.
METHODS = [
    ("tavi3_move_joint", f"{J}, duration, dt", "Move a single joint using quintic polynomial trajectory."),
    ("tavi3_move_joint_wait", f"{J}, duration, dt", "Move a single joint and wait until completed (Blocking)."),
    ("tavi3_move_joint_with_speed", f"{J}, speed, dt", "Move a single joint to target position with specified speed."),
    ("tavi3_move_joint_with_speed_wait", f"{J}, speed, dt", "Move a single joint to target position with specified speed and wait until completed (Blocking)."),
    ("tavi3_move_joint_with_gains", f"{J}, duration, dt, kp, kd", "Move a single joint with custom Kp/Kd gains (Non-blocking)."),
    ("tavi3_move_joint_with_gains_wait", f"{J}, duration, dt, kp, kd", "Move a single joint with custom Kp/Kd gains and wait until completed (Blocking)."),
    ("tavi3_move_joint_with_speed_and_gains", f"{J}, speed, dt, kp, kd", "Move a single joint to target position with specified speed and custom Kp/Kd gains (Non-blocking)."),
    ("tavi3_move_joint_with_speed_and_gains_wait", f"{J}, speed, dt, kp, kd", "Move a single joint to target position with specified speed and custom Kp/Kd gains and wait until completed (Blocking)."),
    ("tavi3_move_hand", f"{H}, duration, dt", "Move all joints using quintic polynomial trajectories."),
    ("tavi3_move_hand_wait", f"{H}, duration, dt", "Move all joints using quintic polynomial trajectories and wait for completion (Blocking)."),
    ("tavi3_move_hand_with_speed", f"{H}, speed, dt", "Move all joints to target positions with uniform speed (Non-blocking)."),
    ("tavi3_move_hand_with_speed_wait", f"{H}, speed, dt", "Move all joints to target positions with uniform speed and wait for completion (Blocking)."),
    ("tavi3_move_hand_with_gains", f"{H}, duration, dt, kp, kd", "Move all joints with custom Kp/Kd gains (Non-blocking)."),
    ("tavi3_move_hand_with_gains_wait", f"{H}, duration, dt, kp, kd", "Move all joints with custom Kp/Kd gains and wait for completion (Blocking)."),
    ("tavi3_move_hand_with_speed_and_gains", f"{H}, speed, dt, kp, kd", "Move all joints with speed and custom Kp/Kd gains (Non-blocking)."),
    ("tavi3_move_hand_with_speed_and_gains_wait", f"{H}, speed, dt, kp, kd", "Move all joints with speed and custom Kp/Kd gains and wait for completion (Blocking)."),
    ("tavi3_move_finger", F, "Move a specific finger using quintic polynomial trajectory."),
    ("tavi3_move_finger_wait", F, "Move a specific finger using quintic polynomial trajectory and wait for completion (Blocking)."),
    ("tavi3_move_finger_with_gains", f"{F}, kp, kd", "Move a specific finger with custom Kp/Kd gains and quintic trajectory control (Non-blocking)."),
    ("tavi3_move_finger_with_gains_wait", f"{F}, kp, kd", "Move a specific finger with custom Kp/Kd gains and wait for completion (Blocking)."),
    ("tavi3_move_finger_with_joint_gains", f"{F}, kp, kd", "Move a specific finger with joint-specific Kp/Kd gains (4 joints) (Non-blocking)."),
    ("tavi3_move_finger_with_joint_gains_wait", f"{F}, kp, kd", "Move a specific finger with joint-specific Kp/Kd gains (4 joints) and wait for completion (Blocking)."),
    ("tavi3_move_thumb", T, "Move thumb using quintic polynomial trajectory (Non-blocking / Background Spawn)."),
    ("tavi3_move_thumb_wait", T, "Move thumb using quintic polynomial trajectory and wait for completion (Blocking / Await)."),
    ("tavi3_move_thumb_with_gains", f"{T}, kp, kd", "Move thumb with custom Kp/Kd gains and quintic trajectory control (Non-blocking / Background Spawn)."),
    ("tavi3_move_thumb_with_gains_wait", f"{T}, kp, kd", "Move thumb with custom Kp/Kd gains and wait for completion (Blocking / Await)."),
    ("tavi3_move_thumb_with_joint_gains", f"{T}, kp, kd", "Move thumb with joint-specific Kp/Kd gains (5 joints) and quintic trajectory control (Non-blocking / Background Spawn)."),
    ("tavi3_move_thumb_with_joint_gains_wait", f"{T}, kp, kd", "Move thumb with joint-specific Kp/Kd gains (5 joints) and wait for completion (Blocking / Await)."),
    ("tavi3_teach_joint", "slave_id, joint_id, dt, duration", "Enter teaching (backdrive) mode for a single joint."),
    ("tavi3_teach_hand", "slave_id, dt, duration", "Enter teaching (backdrive) mode for all joints."),
    ("tavi3_replay_joint", "slave_id, joint_id, positions, dt, kp, kd", "Replay a recorded single-joint trajectory."),
    ("tavi3_replay_hand", "slave_id, trajectory, dt, kp, kd", "Replay a recorded full-hand trajectory."),
    ("tavi3_admittance_joint", "slave_id, joint_id, equilibrium_pos, mass, damping, stiffness, dt, duration", "[RESERVED] Single joint admittance control."),
    ("tavi3_admittance_hand", "slave_id, equilibrium_positions, mass, damping, stiffness, dt, duration", "[RESERVED] Full hand admittance control."),
]

@pytest.mark.parametrize("name, params, first_line", METHODS, ids=[m[0] for m in METHODS])
def test_signature_and_first_doc_line(name, params, first_line):
    method = getattr(main_mod.DeviceContext, name)
    assert method.__text_signature__ == f"($self, {params})"
    assert method.__doc__.split("\n")[0] == first_line


def test_the_family_lists_them_in_order_before_collision_protection():
    names = [n for n in vars(main_mod.DeviceContext) if n.startswith(("tavi3_move_", "tavi3_teach_", "tavi3_replay_", "tavi3_admittance_", "tavi3_set_collision_protection_config"))]
    assert names == [m[0] for m in METHODS] + ["tavi3_set_collision_protection_config"]


def test_doc_texts_end_as_their_kind_does():
    ctx = main_mod.DeviceContext
    assert ctx.tavi3_move_joint.__doc__.endswith("dt: Control period in seconds (e.g., 0.01 for 100Hz)")
    assert ctx.tavi3_move_joint_with_gains.__doc__ == "Move a single joint with custom Kp/Kd gains (Non-blocking)."
    assert ctx.tavi3_move_finger_with_joint_gains.__doc__.endswith("kp: List of 4 position gains\n    kd: List of 4 velocity damping gains")
    assert "Kp=0, Kd=0, τ_ff=0" in ctx.tavi3_teach_hand.__doc__
    assert ctx.tavi3_admittance_hand.__doc__.endswith("Requires tactile sensor integration (not yet implemented).")
