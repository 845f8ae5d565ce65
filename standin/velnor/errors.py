"""Framework error classes raised or caught by the services."""


class VelnorError(Exception):
    pass


class TransactionNotFoundError(VelnorError):
    pass


class VelnorCloudAlreadyDeployedError(VelnorError):
    pass
