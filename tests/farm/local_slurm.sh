# A Slurm of our own on this machine, for the farm's test and its bench script: munged,
# slurmctld and slurmd with a configuration in a fresh temporary folder (one node, up to 8 CPUs,
# ports free on 127.0.0.1). Nothing outside that folder and the daemons' runtime paths is
# touched; stop_all stops every daemon started here and removes the folder.
#
# Source it after defining skip REASON (the daemons cannot start here) and failed REASON; then
# start_local_slurm sets tmp, cpus and SLURM_CONF and installs stop_all on EXIT.

start_local_slurm() {
    tmp=$(mktemp -d /tmp/obs-slurm.XXXXXX)
    chmod 700 "$tmp"
    export SLURM_CONF=$tmp/slurm.conf
    daemons=() # pids, in the order started

    stop_all() {
        set +e
        if [ -n "${daemons[*]:-}" ]; then
            scancel --quiet --full "--partition=obs" >/dev/null 2>&1
            for _ in $(seq 100); do
                [ -z "$(squeue --noheader 2>/dev/null)" ] && break
                sleep 0.2
            done
        fi
        # Newest first: slurmd, slurmctld, munged.
        local i
        for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
            kill -TERM "${daemons[i]}" 2>/dev/null
            for _ in $(seq 50); do kill -0 "${daemons[i]}" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "${daemons[i]}" 2>/dev/null
            wait "${daemons[i]}" 2>/dev/null
        done
        # A step daemon of ours that outlived slurmd: it carries our configuration's path.
        for d in /proc/[0-9]*; do
            [ "$(cat "$d/comm" 2>/dev/null)" = slurmstepd ] || continue
            if { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qxF "SLURM_CONF=$SLURM_CONF"; then
                kill -KILL "${d#/proc/}" 2>/dev/null
            fi
        done
        rm -rf "$tmp"
    }
    trap stop_all EXIT

    free_port() {
        local p
        for _ in $(seq 50); do
            p=$((20000 + RANDOM % 30000))
            (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
        done
        echo 0
    }

    # munge: a key of our own, owned by the user munged runs as (root here).
    dd if=/dev/urandom of="$tmp/munge.key" bs=1024 count=1 status=none
    chmod 400 "$tmp/munge.key"
    munged --foreground --force --key-file="$tmp/munge.key" --socket="$tmp/munge.socket" \
        --pid-file="$tmp/munged.pid" --log-file="$tmp/munged.log" --seed-file="$tmp/munged.seed" \
        >"$tmp/munged.out" 2>&1 &
    daemons+=($!)
    for _ in $(seq 50); do [ -S "$tmp/munge.socket" ] && break; sleep 0.1; done
    [ -S "$tmp/munge.socket" ] || skip "munged does not start: $(tail -n 3 "$tmp/munged.out" "$tmp/munged.log" 2>/dev/null | tr '\n' ' ')"

    host=$(uname -n | cut -d. -f1)
    cpus=$(nproc)
    [ "$cpus" -le 8 ] || cpus=8
    mkdir -p "$tmp/state" "$tmp/spool"
    cat >"$SLURM_CONF" <<CONF
ClusterName=obstest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
KillWait=5
MinJobAge=600
PlugStackConfig=$tmp/plugstack.conf
NodeName=obsnode NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=8000 State=UNKNOWN
PartitionName=obs Nodes=obsnode Default=YES MaxTime=INFINITE State=UP
CONF
    : >"$tmp/plugstack.conf"
    # slurmd opens a cgroup plugin whatever the task and process-tracking plugins; v1 with a
    # mount point of ours starts where /sys/fs/cgroup is not mounted (a chroot) and uses nothing.
    printf 'CgroupPlugin=cgroup/v1\nCgroupAutomount=no\nCgroupMountpoint=%s/cgroup\n' "$tmp" >"$tmp/cgroup.conf"
    grep -q 'Port=0$' "$SLURM_CONF" && skip "no free TCP port on 127.0.0.1"

    slurmctld -D -i -f "$SLURM_CONF" >"$tmp/slurmctld.out" 2>&1 &
    daemons+=($!)
    slurmd -D -N obsnode -f "$SLURM_CONF" >"$tmp/slurmd.out" 2>&1 &
    daemons+=($!)
    ready=0
    for _ in $(seq 150); do
        for pid in "${daemons[@]}"; do
            kill -0 "$pid" 2>/dev/null ||
                skip "a Slurm daemon does not start: $(tail -n 3 "$tmp"/slurm*.out "$tmp"/slurm*.log 2>/dev/null | tr '\n' ' ')"
        done
        state=$(sinfo --noheader --format=%T 2>/dev/null || true)
        if [ "$state" = idle ]; then ready=1; break; fi
        sleep 0.2
    done
    [ "$ready" = 1 ] || failed "the node is not idle after 30 s (state: ${state:-none})"
}
